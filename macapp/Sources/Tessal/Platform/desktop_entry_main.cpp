// Writes the bundle's handler entry at build time, with the rules the app's
// autostart entry follows:  tessal-desktop-entry <program> <file>

#include <cstdio>
#include <fstream>
#include <string>

#include "Platform/desktop_exec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessal-desktop-entry <program> <file>\n");
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << tessal::app::handlerDesktopEntry(argv[1]);
  out.close();
  if (!out) {
    std::fprintf(stderr, "tessal-desktop-entry: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

// Entry of the desktop app. The application shell comes with its own work;
// until then the program answers --version, which CI runs as a smoke test.

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Config/bundle_version.h"

int main(int argc, char** argv) {
  // A write to a peer or pipe that has gone must fail with EPIPE, not end the
  // app: the ingress forwarders write to wake pipes whose loops may be gone.
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tessal %s (%s)\n", qPrintable(tessal::app::bundleShortVersion()),
                  qPrintable(tessal::app::bundleVersion()));
      return 0;
    }
  }
  // A QApplication, not a QGuiApplication: the tray icon is a widget.
  QApplication app(argc, argv);
  std::fprintf(stderr, "Tessal: this build has no window yet; try --version\n");
  return 1;
}

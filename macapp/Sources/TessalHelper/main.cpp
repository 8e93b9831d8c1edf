// tessal-helper [serve|status]: the root helper's daemon (the default) and
// its status command.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "macapp/Sources/HelperKit/unix_socket.h"
#include "macapp/Sources/TessalHelper/commands.h"

int main(int argc, char** argv) {
  tessal::helperkit::ignoreSigpipe();
  auto settings = tessal::helper::helperSettings(::getuid());
  std::string_view mode = argc > 1 ? argv[1] : "serve";
  if (mode == "serve") return tessal::helper::runServer(settings);
  if (mode == "status") return tessal::helper::runClient(settings);
  std::fputs("usage: tessal-helper [serve|status]\n", stderr);
  return 2;
}

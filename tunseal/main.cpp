// tunseal: "uapi <socket>" relays one UAPI exchange; anything else prints a
// new key pair in lowercase hex.
#include <unistd.h>

#include <string_view>

#include "macapp/Sources/HelperKit/unix_socket.h"
#include "tunseal/keygen.h"
#include "tunseal/uapi_relay.h"

int main(int argc, char** argv) {
  tessal::helperkit::ignoreSigpipe();
  if (argc >= 3 && std::string_view(argv[1]) == "uapi") {
    return tessal::tunseal::relayUapi(argv[2], STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  }
  std::string line = tessal::tunseal::formatKeyPair(tessal::tunseal::newKeyPair());
  return tessal::helperkit::writeAll(STDOUT_FILENO, line) ? 0 : 1;
}

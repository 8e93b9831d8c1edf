/*
 * Connects to the unix socket, copies standard input to it, half-closes its write side so the peer
 * knows the request is complete, then copies the answer to standard output until the socket
 * closes.
 */
#include "tunseal/uapi_relay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::tunseal {

namespace {

int failWith(int err, const std::string& text) {
  (void)helperkit::writeAll(err, text + "\n");
  return 1;
}

// Gives 0 with fd connected, or an errno value with no socket left open; a path too long for
// sun_path, which needs room for its NUL, is ENAMETOOLONG.
int dial(const std::string& path, int& fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    fd = -1;
    return e;
  }
  return 0;
}

}  // namespace

int relayUapi(const std::string& socketPath, int in, int out, int err) {
  int sock = -1;
  if (int e = dial(socketPath, sock); e != 0) {
    return failWith(err, fmt::format("uapi dial {}: dial unix {}: connect: {}", socketPath, socketPath, errnoText(e)));
  }
  char buf[16384];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith(err, "uapi write: read standard input: " + errnoText(errno));
    if (n == 0) break;
    // Cleared so a writeAll failure that sets no errno is reported as EPIPE.
    errno = 0;
    if (!helperkit::writeAll(sock, std::string_view(buf, static_cast<size_t>(n)))) {
      return failWith(err, "uapi write: write: " + errnoText(errno != 0 ? errno : EPIPE));
    }
  }
  ::shutdown(sock, SHUT_WR);
  // The answer is passed on as it comes; errors here only end it early.
  while (true) {
    ssize_t n = ::read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and read errors both just end the answer; the exit status stays 0.
    if (n <= 0) break;
    if (!helperkit::writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(sock);
  return 0;
}

}  // namespace tessal::tunseal

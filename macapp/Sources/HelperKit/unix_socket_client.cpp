/*
 * Sends one request per connection: it opens a socket, sets time-outs, connects, writes the line
 * and reads one reply line. Each failing step becomes a SocketError named after that step.
 * UniqueFd closes the socket on every return path.
 */
#include "macapp/Sources/HelperKit/unix_socket_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"
#include "macapp/Sources/HelperKit/socket_timeouts.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::helperkit::UnixSocketClient {

std::expected<std::string, SocketError> send(std::string_view path, std::string_view request,
                                             std::chrono::seconds timeout) {
  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(SocketError{"socket", errno});
  int fd = connection.get();
  setSocketTimeouts(fd, timeout);
  auto addr = makeAddr(path);
  // No system call failed for a bad path, so EINVAL stands in as the code.
  if (!addr) return std::unexpected(SocketError{"addr", EINVAL});
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(SocketError{"connect", errno});
  }
  std::string line(request);
  line += '\n';
  // errno is cleared so a false from writeAll with no error set (send returned 0) is reported as
  // EPIPE.
  errno = 0;
  if (!writeAll(fd, line)) return std::unexpected(SocketError{"write", errno != 0 ? errno : EPIPE});
  // No half-close: the newline ends the request.
  errno = 0;
  // No deadline is passed, so SO_RCVTIMEO bounds each read and a silent server ends in EAGAIN. A
  // clean close leaves errno 0, which is reported as ECONNRESET.
  if (auto reply = readMessage(fd, kMaxMessageBytes)) return *reply;
  return std::unexpected(SocketError{"read", errno != 0 ? errno : ECONNRESET});
}

}  // namespace tessal::helperkit::UnixSocketClient

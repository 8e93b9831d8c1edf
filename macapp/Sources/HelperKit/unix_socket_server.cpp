#include "macapp/Sources/HelperKit/unix_socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/accept_errors.h"
#include "macapp/Sources/HelperKit/socket_timeouts.h"

namespace tessal::helperkit {

namespace {

constexpr int kBacklog = 16;

}  // namespace

UnixSocketServer::UnixSocketServer(std::string path, std::chrono::seconds requestTimeout)
    : path_(std::move(path)), requestTimeout_(requestTimeout) {}

UnixSocketServer::~UnixSocketServer() {
  if (listenFD_ >= 0) ::close(listenFD_);
}

std::expected<void, SocketError> UnixSocketServer::run(mode_t socketMode, const Handler& handle,
                                                       std::stop_token stop) {
  ::unlink(path_.c_str());  // a socket file left by an earlier run
  listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) return std::unexpected(SocketError{"socket", errno});
  auto addr = makeAddr(path_);
  if (!addr) return std::unexpected(SocketError{"addr", EINVAL});
  if (::bind(listenFD_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(SocketError{"bind", errno});
  }
  if (::listen(listenFD_, kBacklog) != 0) return std::unexpected(SocketError{"listen", errno});
  (void)::chmod(path_.c_str(), socketMode);

  // A stop wakes the blocked accept: shutting the listening socket down
  // makes it fail with EINVAL.
  int fd = listenFD_;
  std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  while (!stop.stop_requested()) {
    int conn = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (stop.stop_requested()) break;
      if (!transientAcceptError(err)) return std::unexpected(SocketError{"accept", err});
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (acceptOutOfResources(err)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    serve(conn, handle);
  }
  return {};
}

void UnixSocketServer::serve(int conn, const Handler& handle) {
  setSocketTimeouts(conn, requestTimeout_);
  std::optional<PeerInfo> peer = peerInfo(conn);
  // The whole request must arrive within the time-out, so a client that
  // trickles bytes cannot hold up the others either.
  auto deadline = std::chrono::steady_clock::now() + requestTimeout_;
  if (auto request = readMessage(conn, kMaxMessageBytes, deadline)) {
    std::string reply = handle(*request, peer);
    reply += '\n';
    (void)writeAll(conn, reply);  // a client that went away only loses its reply
  }
  ::close(conn);
}

}  // namespace tessal::helperkit

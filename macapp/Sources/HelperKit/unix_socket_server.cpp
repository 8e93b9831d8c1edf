#include "macapp/Sources/HelperKit/unix_socket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "common/accept_errors.h"
#include "macapp/Sources/HelperKit/connection_queue.h"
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

std::expected<void, SocketError> UnixSocketServer::listen(mode_t socketMode) {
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
  return {};
}

std::expected<void, SocketError> UnixSocketServer::run(mode_t socketMode, const Handler& handle,
                                                       std::stop_token stop, const Admit& admit) {
  if (auto listening = listen(socketMode); !listening) return listening;

  // Declared before the workers, so it outlives them; closed before they are
  // joined, so they stop waiting for more.
  ConnectionQueue queue(kWaitingConnections);
  std::vector<std::jthread> workers;
  auto finish = [&](std::expected<void, SocketError> result) {
    queue.close();
    workers.clear();
    return result;
  };
  try {
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([this, &queue, &handle] {
        while (auto next = queue.pop()) serve(*next, handle);
      });
    }
  } catch (const std::system_error& e) {
    return finish(std::unexpected(SocketError{"thread", e.code().value()}));
  }

  // A stop wakes the blocked accept: shutting the listening socket down
  // makes it fail with EINVAL.
  int fd = listenFD_;
  std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  while (!stop.stop_requested()) {
    int conn = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (stop.stop_requested()) break;
      if (!transientAcceptError(err)) return finish(std::unexpected(SocketError{"accept", err}));
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (acceptOutOfResources(err)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // The peer is judged before anything it sent is read.
    std::optional<PeerInfo> peer = peerInfo(conn);
    if (admit && !admit(peer)) {
      ::close(conn);
      continue;
    }
    if (!queue.push({conn, peer, std::chrono::steady_clock::now() + requestTimeout_})) ::close(conn);
  }
  return finish({});
}

void UnixSocketServer::serve(const QueuedConnection& connection, const Handler& handle) const {
  const int conn = connection.fd;
  setSocketTimeouts(conn, requestTimeout_);
  // A request cut off by end of stream, the size limit or the deadline is no
  // request: the connection closes without a call or a reply.
  if (auto request = readMessage(conn, kMaxMessageBytes, connection.deadline)) {
    std::string reply = handle(*request, connection.peer);
    reply += '\n';
    (void)writeAll(conn, reply);  // a client that went away only loses its reply
  }
  ::close(conn);
}

}  // namespace tessal::helperkit

#include "agent/internal/ingress/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "common/accept_errors.h"
#include "common/os_error.h"
#include "common/stream_pump.h"

namespace tessal::ingress {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr auto kOutOfResourcesPause = std::chrono::milliseconds(100);

// Connects to 127.0.0.1:port within the time-out; -1 on failure.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (errno != EINPROGRESS || ::poll(&p, 1, kConnectTimeoutMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies both ways as bytes come until either side ends, or nothing has
// moved either way for the bound's idle limit, then closes both.
void relay(int client, int port, const RelayBound& bound) {
  int upstream = dialLoopback(port);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  bound.boundWaits(client);  // a peer that stops reading fails the write
  bound.boundWaits(upstream);
  const int idleMs = static_cast<int>(std::min<int64_t>(bound.idle().count(), INT_MAX));
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  // Each step leaves the copier empty, so one serves both directions.
  StreamCopier copier;
  bool open = true;
  while (open) {
    int ready = ::poll(fds, 2, idleMs);
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      open = copier.step(fds[i].fd, fds[1 - i].fd) == StreamCopier::Step::kMoved;
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

bool isReservedHostPort(int64_t port) { return port == 51820; }

Result<std::unique_ptr<Forwarder>> Forwarder::Start(const std::string& gateway, int port, logging::Logger log,
                                                    RelayBound bound) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, gateway.c_str(), &addr.sin_addr) != 1) {
    return fail(fmt::format("listen tcp {}:{}: invalid address", gateway, port));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error("socket: " + errnoText(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return fail(osError("listen tcp", fmt::format("{}:{}", gateway, port), err));
  }
  return std::unique_ptr<Forwarder>(new Forwarder(fd, port, std::move(log), std::move(bound)));
}

Forwarder::Forwarder(int fd, int port, logging::Logger log, RelayBound bound)
    : fd_(fd), port_(port), log_(std::move(log)), bound_(std::move(bound)), acceptor_([this] { acceptLoop(); }) {}

Forwarder::~Forwarder() { Close(); }

void Forwarder::Close() {
  if (!acceptor_.joinable()) return;
  // Wakes the blocked accept; closing alone would not.
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
}

void Forwarder::acceptLoop() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      int err = errno;
      if (!transientAcceptError(err)) {  // Close shut the socket down (EINVAL)
        log_.debug("local-port forwarder accept ended", {{"port", port_}, {"err", errnoText(err)}});
        return;
      }
      // Out of descriptors or memory: the listening socket stays readable,
      // so retrying at once would spin until relays end.
      if (acceptOutOfResources(err)) std::this_thread::sleep_for(kOutOfResourcesPause);
      continue;
    }
    startRelay(client);
  }
}

void Forwarder::startRelay(int client) {
  auto slot = bound_.admit();
  if (!slot) {
    // Closed before anything is dialled: a flood costs no thread.
    log_.debug("local-port forwarder at its connection bound; connection closed", {{"port", port_}});
    ::close(client);
    return;
  }
  try {
    std::thread([client, port = port_, bound = bound_, slot = std::move(*slot)] { relay(client, port, bound); })
        .detach();
  } catch (const std::system_error&) {
    ::close(client);  // no thread to be had: turned away like a failed dial
  }
}

}  // namespace tessal::ingress

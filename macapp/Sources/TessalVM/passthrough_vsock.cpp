/*
 * Implements the passthrough socket device. A mapped port is dialled as a host unix socket. The
 * clock port gets a socketpair: one end is returned and the other is queued in pending_ for the
 * recorder thread. That thread reads each queued connection until end of stream, a 5 s timeout or
 * 64 bytes, and stores the text in lines_. clockLines waits until the queue is empty and no read
 * is under way. All three share mu_ and cv_.
 */
#include "macapp/Sources/TessalVM/passthrough_vsock.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "macapp/Sources/TessalVM/unix_socket.h"

namespace tessal::vm {

namespace {

// A clock line is a handful of digits; a sender that keeps writing is cut off.
constexpr size_t kMaxClockText = 64;

}  // namespace

// recorder_ is declared last, so the map, port and lock exist before its thread runs.
PassthroughVsock::PassthroughVsock(std::map<uint32_t, std::string> hostSockets, uint32_t clockPort)
    : hostSockets_(std::move(hostSockets)),
      clockPort_(clockPort),
      recorder_([this](std::stop_token stop) { record(stop); }) {}

// Shutting the descriptor in use ends the recv at once instead of after its 5 s limit;
// request_stop wakes an idle wait.
PassthroughVsock::~PassthroughVsock() {
  recorder_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (reading_ >= 0) ::shutdown(reading_, SHUT_RDWR);
  }
  recorder_.join();
}

Result<UniqueFd> PassthroughVsock::connect(uint32_t port) {
  // Mapped host sockets are checked first, so a port that is both mapped and the clock port dials
  // the host socket.
  if (auto host = hostSockets_.find(port); host != hostSockets_.end()) {
    auto fd = dialUnix(host->second);
    if (!fd) return fail(wrap(fmt::format("connect vsock port {}", port), fd.error()));
    return fd;
  }
  if (port != clockPort_) return fail(fmt::format("connect vsock port {}: connection refused", port));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(fmt::format("connect vsock port {}: socketpair: {}", port, std::strerror(errno)));
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  {
    std::lock_guard lock(mu_);
    // The recorder reads ours; the caller writes its clock line into theirs.
    pending_.push_back(std::move(ours));
  }
  cv_.notify_all();
  return theirs;
}

std::vector<std::string> PassthroughVsock::clockLines() {
  std::unique_lock lock(mu_);
  // Waiting on the recorder's stop token lets this return during shutdown even with connections
  // still queued.
  cv_.wait(lock, recorder_.get_stop_token(), [&] { return pending_.empty() && reading_ < 0; });
  return lines_;
}

void PassthroughVsock::record(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [&] { return !pending_.empty(); })) {
    UniqueFd fd = std::move(pending_.front());
    pending_.pop_front();
    // Published under the lock so the destructor can shut down this descriptor.
    reading_ = fd.get();
    lock.unlock();
    // A sender that never ends its line does not hold the recorder for good.
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char buf[kMaxClockText];
    // The cap holds: if the first recv brings 40 bytes, the next append takes at most 24 more, so
    // text never exceeds 64.
    while (text.size() < kMaxClockText) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // End of stream, the receive timeout or any other error keeps what was read so far.
      if (n <= 0) break;
      text.append(buf, std::min(static_cast<size_t>(n), kMaxClockText - text.size()));
    }
    lock.lock();
    // Cleared under the lock before the descriptor closes at the end of the iteration, so a stop
    // never shuts down a closed number.
    reading_ = -1;
    lines_.push_back(std::move(text));
    cv_.notify_all();
  }
}

}  // namespace tessal::vm

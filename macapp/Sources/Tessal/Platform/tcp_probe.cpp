/*
 * tcpProbe hands probeBlocking to the scheduler's worker and returns its result. probeBlocking
 * resolves the host, then tries each address in turn with tryAddress: one non-blocking connect,
 * polled for writability until a deadline shared by all addresses, then read out through SO_ERROR
 * and mapped by classify. The first reachable address ends the search, and a refusal is kept over
 * blocked.
 */
#include "Platform/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/unique_fd.h"

namespace tessal::app {

namespace {

using Clock = std::chrono::steady_clock;

ProbeResult classify(int error) {
  if (error == 0) return ProbeResult::reachable;
  // The peer's RST: the host is there, the port is closed.
  if (error == ECONNREFUSED) return ProbeResult::refused;
  // Every other error, unreachable host or time-out included, means nothing answered as expected.
  return ProbeResult::blocked;
}

// One non-blocking connect to one address, waited for until the deadline.
ProbeResult tryAddress(const addrinfo& address, Clock::time_point deadline) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  // A failed socket call counts as blocked.
  if (!fd) return ProbeResult::blocked;
  // A connect can complete at once, e.g. on loopback, and needs no poll.
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return ProbeResult::reachable;
  if (errno != EINPROGRESS) return classify(errno);
  pollfd waiting{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of 0, which would return at once and spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ProbeResult::blocked;
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    // A time-out (0) loops back and then returns blocked above; EINTR retries with the time
    // recomputed.
    if (ready < 0 && errno != EINTR) return ProbeResult::blocked;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // POLLOUT only says the attempt ended; SO_ERROR tells whether it connected or how it failed.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return ProbeResult::blocked;
  return classify(error);
}

ProbeResult probeBlocking(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  // The deadline starts before resolution, so the time getaddrinfo takes counts against the
  // time-out.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port's decimal string, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return ProbeResult::blocked;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  ProbeResult best = ProbeResult::blocked;
  // Addresses not reached before the deadline are never tried.
  for (const addrinfo* a = found; a != nullptr && Clock::now() < deadline; a = a->ai_next) {
    ProbeResult result = tryAddress(*a, deadline);
    if (result == ProbeResult::reachable) return result;
    if (result == ProbeResult::refused) best = result;
  }
  return best;
}

}  // namespace

Task<ProbeResult> tcpProbe(Scheduler& scheduler, std::string host, uint16_t port,
                           std::chrono::milliseconds timeout) {
  // The lambda owns its copy of host, since it runs on another thread after this call has moved
  // the string in.
  auto work = [host = std::move(host), port, timeout] { return probeBlocking(host, port, timeout); };
  co_return co_await scheduler.runOffThread(std::move(work));
}

}  // namespace tessal::app

#include "common/stream_pump.h"

#include <sys/socket.h>

#include <cerrno>

namespace tessal {

RelayActivity::RelayActivity(std::chrono::milliseconds idleLimit)
    : limit_(idleLimit), last_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void RelayActivity::moved() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool RelayActivity::idle() const {
  std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(last_.load())};
  return std::chrono::steady_clock::now() - last >= limit_;
}

void pumpStream(int from, int to, std::span<char> buffer, RelayActivity* activity) {
  for (;;) {
    ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN && activity != nullptr && !activity->idle()) continue;
    if (got <= 0) return;
    if (activity != nullptr) activity->moved();
    for (ssize_t sent = 0; sent < got;) {
      ssize_t n = ::send(to, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (activity != nullptr) activity->moved();
      sent += n;
    }
  }
}

}  // namespace tessal

#include "common/stream_pump.h"

#include <sys/socket.h>

#include <cerrno>

namespace tessal {

void pumpStream(int from, int to, std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t sent = 0; sent < got;) {
      ssize_t n = ::send(to, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += n;
    }
  }
}

}  // namespace tessal

#pragma once
// One direction of a byte relay between two stream sockets.

#include <atomic>
#include <chrono>
#include <span>

namespace tessal {

// When a byte last moved on one connection, either way. Its two pumps share
// it, so a direction that stays quiet while the other flows (a download, a
// stream of events) is not taken for idle.
class RelayActivity {
 public:
  explicit RelayActivity(std::chrono::milliseconds idleLimit);
  void moved();
  // Nothing has moved for the limit.
  bool idle() const;

 private:
  std::chrono::milliseconds limit_;
  std::atomic<std::chrono::steady_clock::rep> last_;
};

// Copies from `from` to `to` through `buffer` until `from` ends or fails, or a
// write fails or writes nothing; continues after short writes and EINTR.
// Writes use MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE.
// Closes and shuts down nothing. With `activity`, every chunk read or written
// counts on it, and a read that times out (SO_RCVTIMEO) waits on unless the
// connection has been idle for the limit.
void pumpStream(int from, int to, std::span<char> buffer, RelayActivity* activity = nullptr);

}  // namespace tessal

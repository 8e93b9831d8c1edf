#pragma once
// One direction of a byte relay between two stream sockets.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "common/unique_fd.h"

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

// Moves bytes from one stream socket to another, one read's worth at a time.
// The bytes go through a pipe of its own with splice(2), so they are never
// copied up to this program and back (on a long stream that halves the
// relay's work); where no pipe can be had, or a socket does not splice,
// through a buffer. Reads and writes wait as the sockets do (SO_RCVTIMEO,
// SO_SNDTIMEO), and writes raise no SIGPIPE. Used on one thread at a time.
// After a step that moved its bytes the pipe is empty, so one copier can take
// turns between both directions of a connection; after a failed write it is
// spent.
class StreamCopier {
 public:
  StreamCopier();
  StreamCopier(const StreamCopier&) = delete;
  StreamCopier& operator=(const StreamCopier&) = delete;

  enum class Step {
    kMoved,        // bytes were read and all written
    kEnded,        // `from` ended its stream
    kReadFailed,   // errno tells why (EINTR, EAGAIN after SO_RCVTIMEO, ...)
    kWriteFailed,  // `to` has gone or took nothing within its time-out
  };
  // Reads what `from` has (at least one byte, waiting for it) and writes all
  // of it to `to`, going on after short writes and EINTR. With `activity`,
  // the read and every write count on it.
  Step step(int from, int to, RelayActivity* activity = nullptr);

 private:
  Step copyThroughBuffer(int from, int to, RelayActivity* activity);

  UniqueFd pipeRead_;
  UniqueFd pipeWrite_;
  size_t pipeSize_ = 0;
  std::unique_ptr<char[]> buffer_;  // made when first needed
};

// Copies from `from` to `to` until `from` ends or fails, or a write fails or
// writes nothing; continues after short writes and EINTR. A peer that has
// gone never raises SIGPIPE. Closes and shuts down nothing. With `activity`,
// every chunk read or written counts on it, and a read that times out
// (SO_RCVTIMEO) waits on unless the connection has been idle for the limit.
void pumpStream(int from, int to, RelayActivity* activity = nullptr);

}  // namespace tessal

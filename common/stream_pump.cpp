#include "common/stream_pump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

namespace tessal {

namespace {

// Where no pipe can be had (out of descriptors), and the step's size when
// the pipe's own cannot be read.
constexpr size_t kBufferSize = 64 * 1024;

// Holds SIGPIPE back on this thread while a splice writes to a socket (a
// splice cannot ask for MSG_NOSIGNAL); one the write raised is taken away.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal_, &old_);
  }
  ~PipeSignalHeld() {
    if (raised_ && !sigismember(&old_, SIGPIPE)) {
      timespec now{};
      ::sigtimedwait(&pipeSignal_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  void noteFailure() { raised_ = raised_ || errno == EPIPE; }

 private:
  sigset_t pipeSignal_;
  sigset_t old_;
  bool raised_ = false;
};

}  // namespace

RelayActivity::RelayActivity(std::chrono::milliseconds idleLimit)
    : limit_(idleLimit), last_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void RelayActivity::moved() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool RelayActivity::idle() const {
  std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(last_.load())};
  return std::chrono::steady_clock::now() - last >= limit_;
}

StreamCopier::StreamCopier() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;  // copies through the buffer instead
  pipeRead_.reset(ends[0]);
  pipeWrite_.reset(ends[1]);
  // The pipe keeps the system's default size: every page of it counts
  // against its user's pipe quota (fs/pipe-user-pages-soft), shared by all
  // of that user's programs, and once a few hundred enlarged relay pipes
  // had used it up, every later pipe of the user would get two pages.
  int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  pipeSize_ = size > 0 ? static_cast<size_t>(size) : kBufferSize;
}

StreamCopier::Step StreamCopier::step(int from, int to, RelayActivity* activity) {
  if (!pipeWrite_) return copyThroughBuffer(from, to, activity);
  ssize_t got = ::splice(from, nullptr, pipeWrite_.get(), nullptr, pipeSize_, SPLICE_F_MOVE);
  if (got < 0 && errno == EINVAL) {
    // `from` does not splice; nothing was read.
    pipeRead_.reset();
    pipeWrite_.reset();
    return copyThroughBuffer(from, to, activity);
  }
  if (got < 0) return Step::kReadFailed;
  if (got == 0) return Step::kEnded;
  if (activity != nullptr) activity->moved();
  PipeSignalHeld held;
  for (ssize_t left = got; left > 0;) {
    ssize_t n = ::splice(pipeRead_.get(), nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      held.noteFailure();
      return Step::kWriteFailed;
    }
    if (activity != nullptr) activity->moved();
    left -= n;
  }
  return Step::kMoved;
}

StreamCopier::Step StreamCopier::copyThroughBuffer(int from, int to, RelayActivity* activity) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  ssize_t got = ::recv(from, buffer_.get(), kBufferSize, 0);
  if (got < 0) return Step::kReadFailed;
  if (got == 0) return Step::kEnded;
  if (activity != nullptr) activity->moved();
  for (ssize_t sent = 0; sent < got;) {
    ssize_t n = ::send(to, buffer_.get() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Step::kWriteFailed;
    if (activity != nullptr) activity->moved();
    sent += n;
  }
  return Step::kMoved;
}

void pumpStream(int from, int to, RelayActivity* activity) {
  StreamCopier copier;
  for (;;) {
    switch (copier.step(from, to, activity)) {
      case StreamCopier::Step::kMoved:
        continue;
      case StreamCopier::Step::kReadFailed:
        if (errno == EINTR || (errno == EAGAIN && activity != nullptr && !activity->idle())) continue;
        return;
      case StreamCopier::Step::kEnded:
      case StreamCopier::Step::kWriteFailed:
        return;
    }
  }
}

}  // namespace tessal

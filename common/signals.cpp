/*
 * The constructor blocks SIGINT and SIGTERM on the calling thread, then starts a watcher thread
 * that inherits that mask, waits for either signal and requests the stop. wait blocks until the
 * stop is requested. release ends the watcher and unblocks both signals, once only.
 */
#include "common/signals.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace tessal {

SignalStop::SignalStop() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::jthread([this](std::stop_token self) {
    // sigtimedwait with a short period so release() can end this thread.
    timespec period{0, 100'000'000};
    while (!self.stop_requested()) {
      // The call returns -1 when the period passes, so the loop checks the stop request again.
      int sig = sigtimedwait(&set_, nullptr, &period);
      if (sig == SIGINT || sig == SIGTERM) {
        source_.request_stop();
        return;
      }
    }
  });
}

SignalStop::~SignalStop() { release(); }

void SignalStop::wait() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only through the stop request.
  cv.wait(lock, source_.get_token(), [] { return false; });
}

void SignalStop::release() {
  if (released_) return;
  released_ = true;
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace tessal

#pragma once
// The "signal context": a stop source that is requested when SIGINT or
// SIGTERM arrives. Create it on the main thread before any other thread, so
// every thread inherits the blocked mask and only the watcher sees the signal.

#include <csignal>
#include <stop_token>
#include <thread>

namespace tessal {

class SignalStop {
 public:
  SignalStop();
  ~SignalStop();  // stops watching and restores the default disposition
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source& source() { return source_; }
  // Blocks until a signal (or another stop request) arrives.
  void wait();
  // Stops watching: later signals end the process the default way.
  void release();

 private:
  std::stop_source source_;
  sigset_t set_{};
  std::jthread watcher_;
  bool released_ = false;
};

}  // namespace tessal

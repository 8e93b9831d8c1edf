#include "common/trigger.h"

#include <thread>

namespace tessal {

void Trigger::fire() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Trigger::tryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Trigger::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Trigger::waitUntil(Clock& clock, Clock::SteadyTime deadline, std::stop_token stop) {
  // The clock may be virtual, so the deadline is watched by a sleeper on that
  // clock which wakes this waiter; a stop of either ends both.
  std::stop_source timerStop;
  bool deadlinePassed = false;
  std::jthread timer([&] {
    if (clock.sleepUntil(deadline, timerStop.get_token())) {
      {
        std::lock_guard lock(mu_);
        deadlinePassed = true;
      }
      cv_.notify_all();
    }
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return pending_ || deadlinePassed; });
  bool taken = pending_;
  pending_ = false;
  lock.unlock();
  timerStop.request_stop();
  return taken;
}

}  // namespace tessal

#pragma once
// Virtual time for the app's tests: nothing happens until advance(d), which
// fires due sleeps in deadline order (the clock standing at each one's
// deadline while it runs) and runs posted work. Off-thread work runs inline
// on the calling thread, or on a thread of its own with `realThreads` (a
// view test that needs the main loop to go on while the work waits); its
// continuation is posted like the real one's.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/scheduler.h"
#include "Core/timer_queue.h"

namespace tessal::app::testing {

class FakeScheduler final : public Scheduler {
 public:
  FakeScheduler();

  ContinuousClock::time_point continuousNow() const override { return now_; }
  std::chrono::system_clock::time_point wallNow() const override { return wallStart_ + (now_ - start_); }
  TimerId addTimer(ContinuousClock::time_point deadline, std::function<void()> fn) override;
  void removeTimer(TimerId id) override;
  void post(std::function<void()> fn) override;
  void startOffThread(std::function<void()> work, std::function<void()> done) override;

  // Moves the clock forward by d, firing every timer due on the way.
  void advance(std::chrono::nanoseconds d);
  // Runs posted work (and work it posts) without moving the clock.
  void runPending();
  // The time since this scheduler was made.
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  size_t pendingTimers() const { return timers_.size(); }
  // Hears each new timer's deadline (a test waiting for a loop to sleep).
  std::function<void(ContinuousClock::time_point)> onTimerAdded;
  // Joined when the scheduler goes.
  bool realThreads = false;

 private:
  ContinuousClock::time_point start_;
  ContinuousClock::time_point now_;
  std::chrono::system_clock::time_point wallStart_;
  TimerQueue timers_;
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace tessal::app::testing

#pragma once
// The app's one injectable scheduler. Everything observable runs on the
// main thread; time is read from the continuous clock (for waits) and the
// wall clock (for stored times). QtScheduler is the real one; tests use
// FakeScheduler (tests/support/app), whose time moves only when told.
//
// Awaitable helpers for tasks (Core/task.h):
//   bool slept = co_await scheduler.sleepFor(6s, cancel);  // false: cancelled
//   auto work = [path] { return blockingRead(path); };     // see task.h on GCC 12
//   auto bytes = co_await scheduler.runOffThread(std::move(work));
// A task that was woken by a cancel resumes on a later turn of the main
// loop, never inside the call that cancelled it, so an owner that cancels
// its loops in its destructor is never re-entered while it is destroyed.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "Core/cancel.h"
#include "Core/continuous_clock.h"
#include "Core/task.h"

namespace tessal::app {

class Scheduler;

class SleepAwaiter {
 public:
  SleepAwaiter(Scheduler& scheduler, std::chrono::nanoseconds duration, Cancel cancel)
      : scheduler_(scheduler), duration_(duration), cancel_(std::move(cancel)) {}
  bool await_ready() const { return cancel_.cancelled() || duration_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> waiter);
  // True when the full time passed, false when the flag was set first.
  bool await_resume() const { return !cancel_.cancelled() || slept_; }

 private:
  Scheduler& scheduler_;
  std::chrono::nanoseconds duration_;
  Cancel cancel_;
  uint64_t timer_ = 0;
  Cancel::CallbackId callback_ = 0;
  bool slept_ = false;
};

template <class R>
class OffThreadAwaiter {
 public:
  OffThreadAwaiter(Scheduler& scheduler, std::move_only_function<R()> work)
      : scheduler_(scheduler), work_(std::move(work)) {}
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> waiter);
  R await_resume() {
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  Scheduler& scheduler_;
  std::move_only_function<R()> work_;  // may own what it works on
  std::optional<detail::TaskValue<R>> result_;
};

class Scheduler {
 public:
  using TimerId = uint64_t;

  virtual ~Scheduler() = default;

  virtual ContinuousClock::time_point continuousNow() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;

  // fn runs on the main thread once the continuous clock reaches deadline.
  virtual TimerId addTimer(ContinuousClock::time_point deadline, std::function<void()> fn) = 0;
  // Removing a timer that fired already does nothing.
  virtual void removeTimer(TimerId id) = 0;
  // fn runs on the main thread on a later turn of its loop. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // work runs on a worker thread, then done on the main thread.
  virtual void startOffThread(std::function<void()> work, std::function<void()> done) = 0;

  SleepAwaiter sleepFor(std::chrono::nanoseconds duration, Cancel cancel) {
    return SleepAwaiter(*this, duration, std::move(cancel));
  }

  template <class F>
  auto runOffThread(F work) -> OffThreadAwaiter<std::invoke_result_t<F>> {
    return OffThreadAwaiter<std::invoke_result_t<F>>(*this, std::move(work));
  }
};

inline void SleepAwaiter::await_suspend(std::coroutine_handle<> waiter) {
  // Exactly one of the two paths resumes the waiter: each removes the other.
  timer_ = scheduler_.addTimer(scheduler_.continuousNow() + duration_, [this, waiter] {
    cancel_.removeCallback(callback_);
    slept_ = true;
    waiter.resume();
  });
  callback_ = cancel_.onCancel([this, waiter] {
    scheduler_.removeTimer(timer_);
    scheduler_.post([waiter] { waiter.resume(); });
  });
}

template <class R>
void OffThreadAwaiter<R>::await_suspend(std::coroutine_handle<> waiter) {
  scheduler_.startOffThread(
      [this] {
        if constexpr (std::is_void_v<R>) {
          work_();
          result_.emplace();
        } else {
          result_.emplace(work_());
        }
      },
      [waiter] { waiter.resume(); });
}

}  // namespace tessal::app

#pragma once
// The scheduler of the running app, on the Qt main thread's event loop.
// Timers wait on a CLOCK_BOOTTIME timerfd watched by a QSocketNotifier,
// because a QTimer stops counting while the machine is suspended. Off-thread
// work runs on a pool of its own, so slow socket calls never wait behind
// Qt's global pool.
//
// Create and use on the main thread; post() may be called from any thread.
// Destroying it waits for running off-thread work; tasks still waiting on
// it are not resumed.

#include <QObject>
#include <QSocketNotifier>
#include <QThreadPool>
#include <memory>

#include "Core/scheduler.h"
#include "Core/timer_queue.h"
#include "common/error.h"

namespace tessal::app {

class QtScheduler final : public Scheduler {
 public:
  // Fails when the timerfd cannot be made ("timerfd_create: <reason>").
  [[nodiscard]] static Result<std::unique_ptr<QtScheduler>> create();
  ~QtScheduler() override;

  ContinuousClock::time_point continuousNow() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  TimerId addTimer(ContinuousClock::time_point deadline, std::function<void()> fn) override;
  void removeTimer(TimerId id) override;
  void post(std::function<void()> fn) override;
  void startOffThread(std::function<void()> work, std::function<void()> done) override;

 private:
  explicit QtScheduler(int timerFd);
  void rearm();
  void fireDue();

  int timerFd_;
  QObject context_;
  std::unique_ptr<QSocketNotifier> notifier_;
  TimerQueue timers_;
  QThreadPool pool_;
};

}  // namespace tessal::app

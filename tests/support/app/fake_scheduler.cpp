/*
 * Timers and posted work wait in queues until a test calls runPending or advance, which drain them
 * on the test's thread; only advance moves the clock.
 */
#include "tests/support/app/fake_scheduler.h"

#include <cstdlib>

namespace tessal::app::testing {

namespace {
// Posted work that keeps posting more would never let a test finish.
constexpr int kMaxPostedRuns = 100'000;
}  // namespace

FakeScheduler::FakeScheduler()
    : start_(ContinuousClock::time_point(std::chrono::hours(1000))),
      now_(start_),
      wallStart_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {}

Scheduler::TimerId FakeScheduler::addTimer(ContinuousClock::time_point deadline, std::function<void()> fn) {
  if (onTimerAdded) onTimerAdded(deadline);
  return timers_.add(deadline, std::move(fn));
}

void FakeScheduler::removeTimer(TimerId id) { timers_.remove(id); }

void FakeScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
}

void FakeScheduler::startOffThread(std::function<void()> work, std::function<void()> done) {
  // Inline: the work finishes before this returns, but done still waits in the posted queue.
  if (!realThreads) {
    work();
    post(std::move(done));
    return;
  }
  workers_.emplace_back([this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    post(std::move(done));
  });
}

void FakeScheduler::runPending() {
  for (int runs = 0;; ++runs) {
    // The lock is held only while taking one item, so running work may post more; an endless chain
    // aborts.
    if (runs > kMaxPostedRuns) std::abort();
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void FakeScheduler::advance(std::chrono::nanoseconds d) {
  auto target = now_ + d;
  runPending();
  // Example: advance(5s) with timers at +2s and +7s fires the first at +2s, keeps the second and
  // ends at +5s; timers added meanwhile are seen too.
  while (auto next = timers_.nextDeadline()) {
    if (*next > target) break;
    // A deadline already past leaves the clock as it is, so it never runs backwards.
    if (*next > now_) now_ = *next;
    auto due = timers_.takeDue(now_);
    due->second();
    runPending();
  }
  now_ = target;
  runPending();
}

}  // namespace tessal::app::testing

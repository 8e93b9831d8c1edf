/*
 * Real and virtual implementations of Clock. SystemClock sleeps on a condition variable that only
 * its stop token can wake. FakeClock keeps a steady offset that advance() moves forward, waking
 * each sleeper whose deadline has been passed.
 */
#include "common/clock.h"

namespace tessal {

bool SystemClock::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Nothing ever notifies cv_ except the stop token, so this is a plain
  // interruptible sleep.
  cv_.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

FakeClock::FakeClock(WallTime start) : wallStart_(start) {}

Clock::WallTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

Clock::SteadyTime FakeClock::steadyNow() const {
  std::lock_guard lock(mu_);
  // Virtual steady time is the steady epoch plus the advanced offset, so it starts at zero
  // whatever the wall start is.
  return SteadyTime(offset_);
}

bool FakeClock::sleepUntil(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // sleepers_ is raised under the lock before the wait, so once sleepers() reports this thread, a
  // later advance() cannot slip past its predicate check.
  ++sleepers_;
  cv_.notify_all();
  // The result is false when the stop arrives before the offset reaches the deadline.
  bool reached = cv_.wait(lock, stop, [&] { return SteadyTime(offset_) >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace tessal

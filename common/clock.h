#pragma once
// Injectable time. Components with timers take a Clock& so tests run on
// virtual time (FakeClock) instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tessal {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Sleeps until the deadline; returns false when stopped first.
  virtual bool sleepUntil(SteadyTime deadline, std::stop_token stop) = 0;

  bool sleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
    return sleepUntil(steadyNow() + d, std::move(stop));
  }
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Virtual time: sleepers wake when advance() moves the clock past their
// deadline (or when stopped). Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime now() const override;
  SteadyTime steadyNow() const override;
  bool sleepUntil(SteadyTime deadline, std::stop_token stop) override;

  void advance(std::chrono::steady_clock::duration d);
  // Number of threads currently inside sleepUntil; lets a test wait until a
  // worker has reached its timer before advancing.
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::duration offset_{};
  WallTime wallStart_;
  int sleepers_ = 0;
};

// Unix seconds of a wall time.
inline int64_t unixSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace tessal

#pragma once
// The clock the app's timers run on: it keeps counting while the machine
// sleeps (CLOCK_BOOTTIME), so a 240 s wait that spans a suspend ends on
// time instead of 240 s after wake-up, as a steady clock would have it.

#include <chrono>

namespace tessal::app {

struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace tessal::app

/*
 * Builds the clock's time point from CLOCK_BOOTTIME, whole seconds plus nanoseconds, at nanosecond
 * resolution.
 */
#include "Core/continuous_clock.h"

#include <time.h>

namespace tessal::app {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace tessal::app

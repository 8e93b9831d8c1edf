#pragma once
// CPU time counters of the whole machine from /proc/stat.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tessal::telemetry {

// Four counters in clock ticks since boot. Linux keeps more; they fold in as
// busy or idle time: system includes irq, softirq and steal; idle includes
// iowait (a CPU waiting on I/O runs nothing).
struct CPUTicks {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t nice = 0;

  uint64_t total() const { return user + system + idle + nice; }
};

// The aggregate "cpu" line of /proc/stat's text. It needs at least the
// user, nice, system and idle columns; later columns are optional.
// Errors: "no cpu line", "cpu line: bad counter \"x\"".
[[nodiscard]] Result<CPUTicks> parseProcStat(std::string_view text);

// Busy share of the CPUs between two readings, percent 0 to 100; 0 when no
// tick passed.
double cpuPercent(const CPUTicks& previous, const CPUTicks& current);

}  // namespace tessal::telemetry

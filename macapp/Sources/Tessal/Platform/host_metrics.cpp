#include "Platform/host_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent/internal/telemetry/meminfo.h"
#include "common/read_file.h"

namespace tessal::app {

HostSample HostMetrics::sample() {
  HostSample out;
  out.cpuPercent = cpuPercent();
  Memory mem = memory();
  out.memUsed = mem.used;
  out.memTotal = mem.total;
  double loads[3] = {0, 0, 0};
  (void)::getloadavg(loads, 3);  // on failure the zeros stand
  out.load1 = loads[0];
  out.uptime = uptime();
  return out;
}

double HostMetrics::cpuPercent() {
  auto text = readFile(procRoot_ / "stat");
  if (!text) return 0;
  auto ticks = telemetry::parseProcStat(*text);
  if (!ticks) return 0;
  std::optional<telemetry::CPUTicks> previous = std::exchange(previous_, *ticks);
  if (!previous) return 0;
  double percent = telemetry::cpuPercent(*previous, *ticks);
  if (!(percent >= 0)) return 0;  // NaN included
  return std::min(percent, 100.0);
}

HostMetrics::Memory HostMetrics::memory() const {
  auto text = readFile(procRoot_ / "meminfo");
  if (!text) return {};
  telemetry::Meminfo info = telemetry::parseMeminfo(*text);
  uint64_t total = info.memTotalKiB.value_or(0) * 1024;
  // Linux counts no wired or compressed pages. MemAvailable is the kernel's
  // estimate of what new work could get without swapping (free memory plus
  // reclaimable cache), so what lies beyond it is memory held by programs
  // and the kernel: the same notion as active + wired + compressed, which
  // leave out the cache the system can drop.
  if (!info.memAvailableKiB) return {.used = 0, .total = total};
  uint64_t available = std::min(*info.memAvailableKiB * 1024, total);
  return {.used = total - available, .total = total};
}

double HostMetrics::uptime() const {
  auto text = readFile(procRoot_ / "uptime");
  if (!text) return 0;
  // "12345.67 98765.43": seconds since boot, then idle seconds.
  double seconds = 0;
  const char* begin = text->data();
  auto [end, ec] = std::from_chars(begin, begin + text->size(), seconds);
  if (ec != std::errc{} || !std::isfinite(seconds) || seconds < 0) return 0;
  return seconds;
}

}  // namespace tessal::app

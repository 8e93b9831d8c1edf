#pragma once
// The load of this machine itself (not of the VM): CPU use since the
// previous measurement, memory in use, the one-minute load average and the
// time since boot, read from /proc and getloadavg. Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent/internal/telemetry/proc_stat.h"

namespace tessal::app {

struct HostSample {
  double cpuPercent = 0;  // 0 to 100
  uint64_t memUsed = 0;   // bytes, at most memTotal
  uint64_t memTotal = 0;  // bytes
  double load1 = 0;
  double uptime = 0;  // seconds since boot
  bool operator==(const HostSample&) const = default;
};

class HostMetrics {
 public:
  // procRoot stands in for "/proc" in tests (fixture folders holding
  // "stat", "meminfo" and "uptime").
  explicit HostMetrics(std::filesystem::path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}

  // One measurement; it moves the stored CPU counters forward.
  HostSample sample();

  // Busy share of all CPUs since the previous call, 0 to 100. 0 on the
  // first call, when no tick passed, or when /proc/stat cannot be read (the
  // stored counters then stay as they were).
  double cpuPercent();

  struct Memory {
    uint64_t used = 0;
    uint64_t total = 0;
  };
  // Zeros when /proc/meminfo cannot be read.
  Memory memory() const;

  // Seconds since boot, 0 when /proc/uptime cannot be read.
  double uptime() const;

 private:
  std::filesystem::path procRoot_;
  std::optional<telemetry::CPUTicks> previous_;  // absent until the first reading
};

}  // namespace tessal::app

/*
 * Parses the aggregate cpu line of /proc/stat into four counters, and turns two readings into a
 * busy percentage.
 */
#include "agent/internal/telemetry/proc_stat.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/lines.h"

namespace tessal::telemetry {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of spaces or tabs produce no empty fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<CPUTicks> parseProcStat(std::string_view text) {
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    auto f = fields(line);
    // Only the aggregate line, exactly "cpu", is used; per-CPU lines such as "cpu0" are skipped.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    uint64_t v[8] = {};
    // Five fields means the name plus user, nice, system and idle. Counters past the eighth are
    // ignored.
    if (f.size() < 5) return fail("cpu line: too few counters");
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      // from_chars into an unsigned value rejects "-2", and the end check rejects trailing text.
      auto [end, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v[i - 1]);
      if (ec != std::errc{} || end != f[i].data() + f[i].size()) {
        return fail(fmt::format("cpu line: bad counter {}", quote(f[i])));
      }
    }
    // For example, "cpu 100 5 30 800 20 3 2 1" gives user 100, nice 5, system 36 and idle 820.
    return CPUTicks{.user = v[0], .system = v[2] + v[5] + v[6] + v[7], .idle = v[3] + v[4], .nice = v[1]};
  }
  return fail("no cpu line");
}

double cpuPercent(const CPUTicks& previous, const CPUTicks& current) {
  // Counters only grow; a reading that went backwards counts as no time.
  if (current.total() <= previous.total()) return 0;
  uint64_t total = current.total() - previous.total();
  // Idle that went back counts as none: {0,0,100,0} to {100,0,50,0} is 50 ticks, all busy, giving
  // 100%.
  uint64_t idle = current.idle > previous.idle ? current.idle - previous.idle : 0;
  uint64_t busy = total > idle ? total - idle : 0;
  return static_cast<double>(busy) * 100.0 / static_cast<double>(total);
}

}  // namespace tessal::telemetry

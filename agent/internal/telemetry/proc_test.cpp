/*
 * Table tests for the /proc parsers and cpuPercent. They cover how parseProcStat folds the Linux
 * columns into four counters and which texts it refuses. They also check the busy-share
 * arithmetic, including counters that go back, and which meminfo lines parseMeminfo takes.
 */
#include <gtest/gtest.h>

#include "agent/internal/telemetry/meminfo.h"
#include "agent/internal/telemetry/proc_stat.h"

namespace tessal::telemetry {
namespace {

TEST(ParseProcStat, FoldsLinuxCountersIntoFour) {
  struct Row {
    const char* name;
    const char* text;
    CPUTicks want;
  };
  // The first row also carries a cpu0 line and an intr line. Only the aggregate line counts, and
  // its last two columns (7 and 0) are dropped.
  const Row rows[] = {
      {"all ten columns", "cpu  100 5 30 800 20 3 2 1 7 0\ncpu0 50 2 15 400 10 1 1 0 0 0\nintr 1 2\n",
       {.user = 100, .system = 30 + 3 + 2 + 1, .idle = 800 + 20, .nice = 5}},
      {"four columns of an old kernel", "cpu 1 2 3 4\n", {.user = 1, .system = 3, .idle = 4, .nice = 2}},
      {"cpu line after others", "btime 1\ncpu 10 0 10 80 0 0 0 0\n", {.user = 10, .system = 10, .idle = 80, .nice = 0}},
      {"no trailing newline", "cpu 1 1 1 1", {.user = 1, .system = 1, .idle = 1, .nice = 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseProcStat(row.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->user, row.want.user);
    EXPECT_EQ(got->system, row.want.system);
    EXPECT_EQ(got->idle, row.want.idle);
    EXPECT_EQ(got->nice, row.want.nice);
  }
}

TEST(ParseProcStat, RefusesTextWithoutAUsableCpuLine) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  // "cpu 1 2 3" has only three counters, one short of the four the parser needs. "-2" fails as a
  // bad counter, not as a missing one.
  const Row rows[] = {
      {"empty", "", "no cpu line"},
      {"per-cpu lines only", "cpu0 1 2 3 4\n", "no cpu line"},
      {"too few counters", "cpu 1 2 3\n", "cpu line: too few counters"},
      {"negative", "cpu 1 -2 3 4\n", "cpu line: bad counter \"-2\""},
      {"word", "cpu 1 2 x 4\n", "cpu line: bad counter \"x\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parseProcStat(row.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.want);
  }
}

TEST(CPUPercent, BusyShareOfTheTicksBetweenReadings) {
  struct Row {
    const char* name;
    CPUTicks before, after;
    double want;
  };
  // Quarter busy is 100 new ticks with 75 idle, giving 25. Fully busy is 100 new ticks with idle
  // unchanged. Equal readings and readings that went back both give 0, so there is no division by
  // zero and no wrapped total.
  const Row rows[] = {
      {"idle machine", {10, 10, 1000, 0}, {10, 10, 4000, 0}, 0},
      {"quarter busy", {0, 0, 0, 0}, {20, 4, 75, 1}, 25},
      {"fully busy", {0, 0, 100, 0}, {50, 50, 100, 0}, 100},
      {"no tick passed", {5, 5, 5, 5}, {5, 5, 5, 5}, 0},
      {"counters went back", {50, 50, 50, 50}, {1, 1, 1, 1}, 0},
      {"idle went back", {0, 0, 100, 0}, {100, 0, 50, 0}, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DOUBLE_EQ(cpuPercent(row.before, row.after), row.want);
  }
}

TEST(ParseMeminfo, FirstLineOfEachNameCounts) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<uint64_t> total, available;
  };
  // "not a number" yields 0 rather than absent. "tabs and no unit" has no newline and no kB, yet
  // still reads 42.
  const Row rows[] = {
      {"kernel form", "MemTotal:        8000000 kB\nMemFree:  1 kB\nMemAvailable:    6000000 kB\n", 8000000, 6000000},
      {"first wins", "MemTotal: 10 kB\nMemTotal: 20 kB\n", 10, std::nullopt},
      {"not a number", "MemTotal: lots kB\n", 0, std::nullopt},
      {"tabs and no unit", "MemAvailable:\t42", std::nullopt, 42},
      {"name must be the first field", "x MemTotal: 5 kB\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meminfo m = parseMeminfo(row.text);
    EXPECT_EQ(m.memTotalKiB, row.total);
    EXPECT_EQ(m.memAvailableKiB, row.available);
  }
}

}  // namespace
}  // namespace tessal::telemetry

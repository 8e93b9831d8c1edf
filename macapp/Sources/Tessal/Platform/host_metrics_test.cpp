/*
 * Tests HostMetrics against a temporary folder that stands in for /proc, rewriting its files
 * between readings. It checks the CPU share between two readings, that unreadable readings keep
 * the stored counters, and the rules for memory and uptime. It ends with real samples of this
 * machine.
 */
#include "Platform/host_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/read_file.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

// A stand-in /proc folder whose files the test rewrites between readings.
class FakeProc {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  void write(const std::string& name, const std::string& text) const { testsupport::writeText(root() / name, text); }
  void remove(const std::string& name) const { std::filesystem::remove(root() / name); }

 private:
  testsupport::TempDir dir_;
};

// Counters: user nice system idle iowait irq softirq steal guest guest_nice.
std::string statWith(const std::string& counters) {
  // The same counters go on both the total line and the cpu0 line, so whichever line is parsed
  // gives the same result.
  return "cpu  " + counters + "\ncpu0 " + counters + "\nintr 1 2 3\n";
}

// In "half busy", user and system each rise by 50 and idle by 100, so 100 busy ticks out of 200
// give 50.
TEST(HostMetricsTest, CPUShareBetweenTwoReadings) {
  struct Row {
    const char* name;
    const char* first;
    const char* second;
    double want;
  } rows[] = {
      {"half busy", "100 0 100 800 0 0 0 0", "150 0 150 900 0 0 0 0", 50},
      {"iowait is idle time", "100 0 100 800 0 0 0 0", "100 0 100 850 150 0 0 0", 0},
      {"irq, softirq and steal are busy time", "0 0 0 0 0 0 0 0", "0 0 0 100 0 20 20 60", 50},
      {"guest time after steal is not added again", "0 0 0 0 0 0 0 0 0 0", "50 0 0 50 0 0 0 0 50 50", 50},
      {"nice is busy time", "0 0 0 0", "30 10 0 60", 40},
      {"no tick passed", "100 0 100 800 0 0 0 0", "100 0 100 800 0 0 0 0", 0},
      {"counters went back", "100 0 100 800 0 0 0 0", "10 0 10 80 0 0 0 0", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeProc proc;
    // A new HostMetrics for each row, so each first reading starts with no stored counters.
    HostMetrics metrics(proc.root());
    proc.write("stat", statWith(row.first));
    EXPECT_EQ(metrics.cpuPercent(), 0) << "the first reading has nothing to compare with";
    proc.write("stat", statWith(row.second));
    EXPECT_DOUBLE_EQ(metrics.cpuPercent(), row.want);
  }
}

TEST(HostMetricsTest, AnUnreadableReadingCountsZeroAndKeepsTheCounters) {
  FakeProc proc;
  HostMetrics metrics(proc.root());
  proc.write("stat", statWith("100 0 100 800 0 0 0 0"));
  EXPECT_EQ(metrics.cpuPercent(), 0);
  // None of these texts parses, so each gives 0 and the stored counters stay.
  for (const char* broken : {"", "cpu 1 2\n", "cpu 1 2 x 4\n", "intr 1 2\n"}) {
    SCOPED_TRACE(broken);
    proc.write("stat", broken);
    EXPECT_EQ(metrics.cpuPercent(), 0);
  }
  proc.remove("stat");
  EXPECT_EQ(metrics.cpuPercent(), 0);
  // Measured against the first reading, the last one that could be read.
  proc.write("stat", statWith("175 0 175 850 0 0 0 0"));
  // 175+175 against 100+100 is 150 busy ticks, and 850 against 800 is 50 idle. That is 150 of 200,
  // or 75, which holds only if the first counters are still the ones stored.
  EXPECT_DOUBLE_EQ(metrics.cpuPercent(), 75);
}

// Figures are KiB times 1024: MemTotal 1000 and MemAvailable 400 give 600 × 1024 used. Available
// above total is capped at total, so used is 0.
TEST(HostMetricsTest, MemoryInUseIsTotalLessAvailableAndNeverAboveTotal) {
  struct Row {
    const char* name;
    const char* meminfo;
    uint64_t used, total;
  } rows[] = {
      {"total less available", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 400 kB\n", 600 * 1024,
       1000 * 1024},
      {"more available than total", "MemTotal: 1000 kB\nMemAvailable: 1500 kB\n", 0, 1000 * 1024},
      {"no MemAvailable line", "MemTotal: 1000 kB\nMemFree: 100 kB\n", 0, 1000 * 1024},
      {"no figures at all", "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeProc proc;
    proc.write("meminfo", row.meminfo);
    HostMetrics::Memory mem = HostMetrics(proc.root()).memory();
    EXPECT_EQ(mem.used, row.used);
    EXPECT_EQ(mem.total, row.total);
  }
  // A folder with no meminfo file also gives zeros.
  FakeProc empty;
  HostMetrics::Memory none = HostMetrics(empty.root()).memory();
  EXPECT_EQ(none.used, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST(HostMetricsTest, UptimeIsTheFirstFigureOfTheFile) {
  FakeProc proc;
  HostMetrics metrics(proc.root());
  // Before any uptime file is written, the read fails and gives 0.
  EXPECT_EQ(metrics.uptime(), 0) << "no file";
  proc.write("uptime", "12345.67 98765.43\n");
  EXPECT_DOUBLE_EQ(metrics.uptime(), 12345.67);
  // Text that does not begin with a number gives 0.
  proc.write("uptime", "soon\n");
  EXPECT_EQ(metrics.uptime(), 0);
}

// The first number of a real /proc file, as a reference for the sample, or -1 when the file cannot
// be read.
double firstFigure(const char* file) {
  auto text = readFile(file);
  EXPECT_TRUE(text.has_value()) << file;
  return text ? std::strtod(text->c_str(), nullptr) : -1;
}

TEST(HostMetricsTest, ThisMachine) {
  HostMetrics metrics;
  HostSample first = metrics.sample();
  // The first sample has no stored counters, so its CPU share is 0.
  EXPECT_EQ(first.cpuPercent, 0);
  EXPECT_GT(first.memTotal, 0u);
  EXPECT_GT(first.memUsed, 0u);
  EXPECT_LE(first.memUsed, first.memTotal);
  // The tolerances allow for the load average and the uptime moving between the two reads.
  EXPECT_NEAR(first.load1, firstFigure("/proc/loadavg"), 0.5);
  EXPECT_NEAR(first.uptime, firstFigure("/proc/uptime"), 2);
  // The real load is unknown, so only the range is checked.
  HostSample second = metrics.sample();
  EXPECT_GE(second.cpuPercent, 0);
  EXPECT_LE(second.cpuPercent, 100);
}

}  // namespace
}  // namespace tessal::app

/*
 * Tests TelemetryMonitor against a fake proc tree in a temporary directory and a FakeScheduler
 * whose advance fires due timers, so sample times are exact. The fixture writes stat, meminfo and
 * uptime. setCounters rewrites the cpu line between ticks, so each test sets the busy and idle
 * deltas the next measurement sees.
 */
#include "Stack/telemetry_monitor.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <string>

#include "tests/support/app/fake_scheduler.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

class TelemetryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Baseline of 100 busy and 800 idle ticks; the first measurement reports 0 CPU, as the first
    // test checks.
    setCounters(100, 800);
    // 1000 kB total less 250 kB available gives 750 kB used, checked in bytes as 750 × 1024.
    testsupport::writeText(root() / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    testsupport::writeText(root() / "uptime", "42.5 10.0\n");
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  // The "cpu" line with the given busy (user) and idle counters.
  void setCounters(int busy, int idle) const {
    testsupport::writeText(root() / "stat",
                           "cpu " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0\n");
  }

  testsupport::TempDir dir_;
  testing::FakeScheduler scheduler;
};

TEST_F(TelemetryMonitorTest, SamplesAtOnceThenEveryOneAndAHalfSecondsUntilStopped) {
  TelemetryMonitor monitor(scheduler, root());
  QSignalSpy changes(&monitor, &TelemetryMonitor::sampleChanged);
  monitor.start();
  ASSERT_TRUE(monitor.sample().has_value());
  EXPECT_EQ(monitor.sample()->cpuPercent, 0);
  EXPECT_EQ(monitor.sample()->memUsed, 750u * 1024);
  EXPECT_EQ(monitor.sample()->memTotal, 1000u * 1024);
  EXPECT_EQ(monitor.sample()->uptime, 42.5);
  EXPECT_EQ(changes.count(), 1);

  // The deltas are 30 busy and 70 idle, so 30 of 100 ticks, or 30 %.
  setCounters(130, 870);  // 30 busy of 100 ticks
  // One millisecond short of the 1.5 s period, so no new sample yet.
  scheduler.advance(1499ms);
  EXPECT_EQ(changes.count(), 1);
  scheduler.advance(1ms);
  EXPECT_EQ(changes.count(), 2);
  EXPECT_DOUBLE_EQ(monitor.sample()->cpuPercent, 30);

  // An unchanged figure is published again.
  scheduler.advance(1500ms);
  EXPECT_EQ(changes.count(), 3);
  // Neither counter moved since the last sample, which reads as 0 %.
  EXPECT_EQ(monitor.sample()->cpuPercent, 0);

  monitor.start();  // already sampling: no second loop, no extra sample
  scheduler.advance(1500ms);
  EXPECT_EQ(changes.count(), 4);

  monitor.stop();
  const HostSample last = *monitor.sample();
  scheduler.advance(10s);
  EXPECT_EQ(changes.count(), 4);
  EXPECT_EQ(monitor.sample(), last);
}

TEST_F(TelemetryMonitorTest, StopWithoutStartLeavesNoSample) {
  TelemetryMonitor monitor(scheduler, root());
  monitor.stop();
  scheduler.advance(3s);
  EXPECT_FALSE(monitor.sample().has_value());
}

TEST_F(TelemetryMonitorTest, RestartMeasuresCPUOverTheWholePause) {
  TelemetryMonitor monitor(scheduler, root());
  monitor.start();
  monitor.stop();
  // The deltas since the sample taken before stop are 300 busy and 100 idle: 300 of 400 ticks, or
  // 75 %.
  setCounters(400, 900);  // 300 busy of 400 ticks while stopped
  scheduler.advance(1min);
  monitor.start();
  EXPECT_DOUBLE_EQ(monitor.sample()->cpuPercent, 75);
  // One loop only after the restart.
  QSignalSpy changes(&monitor, &TelemetryMonitor::sampleChanged);
  scheduler.advance(1500ms);
  EXPECT_EQ(changes.count(), 1);
}

TEST_F(TelemetryMonitorTest, ALoopOutlivingItsMonitorDoesNothing) {
  auto monitor = std::make_unique<TelemetryMonitor>(scheduler, root());
  monitor->start();
  monitor.reset();
  scheduler.advance(5s);
  // No pending timer after the advance shows the loop ended instead of sleeping again.
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tessal::app

/*
 * Tests ReachabilityMonitor's choice of probe address and its verdict logic, using a FakeScheduler
 * and FakePathMonitor. Every probe of the built-in ".invalid" address fails at once, so the timing
 * of verdict changes depends only on the scheduler's clock and on path reports the test delivers.
 */
#include "Stack/reachability_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/app/fake_path_monitor.h"
#include "tests/support/app/fake_scheduler.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::FakePathMonitor;
using testing::FakeScheduler;

// The built-in address is checked first: https under ".invalid". Every row that is empty, not an
// address, not http(s), or without a host must fall back to it.
TEST(ReachabilityMonitorTest, ProbeAddressSetting) {
  const QUrl builtIn = ReachabilityMonitor::probeURLFrom(std::nullopt);
  EXPECT_EQ(builtIn.scheme(), "https");
  EXPECT_TRUE(builtIn.host().endsWith(".invalid")) << builtIn.toString().toStdString();
  struct Row {
    const char* setting;
    QUrl want;
  } rows[] = {
      {"http://127.0.0.1:9/check", QUrl("http://127.0.0.1:9/check")},
      {"https://example.localhost/generate_204", QUrl("https://example.localhost/generate_204")},
      {"", builtIn},
      {"not an address", builtIn},
      {"ftp://127.0.0.1/x", builtIn},
      {"http:///no-host", builtIn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(ReachabilityMonitor::probeURLFrom(row.setting), row.want);
  }
}

// The built-in address lies under ".invalid": every probe fails before any
// lookup, which shows in the loop sleeping again without the event loop
// ever running.
class ReachabilityWithoutAnswersTest : public ::testing::Test {
 protected:
  ReachabilityWithoutAnswersTest() {
    auto path = std::make_unique<FakePathMonitor>();
    path_ = path.get();
    monitor_.emplace(ReachabilityMonitor::Environment{
        .scheduler = scheduler_,
        .pathMonitor = std::move(path),
        .probeURL = ReachabilityMonitor::probeURLFrom(std::nullopt),
    });
    monitor_->onChange = [this](bool online) { changes_.push_back(online); };
  }

  FakeScheduler scheduler_;
  FakePathMonitor* path_ = nullptr;
  std::optional<ReachabilityMonitor> monitor_;
  std::vector<bool> changes_;
};

TEST_F(ReachabilityWithoutAnswersTest, TwoFailuresInARowGoOffline) {
  monitor_->start();
  // The single pending timer is the loop's 20 s sleep after the first failure, which happened
  // synchronously inside start().
  ASSERT_EQ(scheduler_.pendingTimers(), 1u) << "the first probe failed at once";
  EXPECT_TRUE(monitor_->isOnline()) << "one failure keeps the verdict";

  // 1 ms short of the 20 s pause the second probe has not run; at exactly 20 s it fails and, as
  // the second failure in a row, turns the verdict offline.
  scheduler_.advance(20s - 1ms);
  EXPECT_TRUE(monitor_->isOnline());
  scheduler_.advance(1ms);
  EXPECT_FALSE(monitor_->isOnline());
  EXPECT_EQ(changes_, std::vector<bool>{false});

  // Further failures change nothing.
  scheduler_.advance(60s);
  // Once offline the pause is 6 s; 60 s of further failures leave one sleep pending and no new
  // change.
  EXPECT_EQ(scheduler_.pendingTimers(), 1u);
  EXPECT_EQ(changes_, std::vector<bool>{false});
}

TEST_F(ReachabilityWithoutAnswersTest, AnUnsatisfiedPathGoesOfflineOnceOnTheMainThread) {
  monitor_->start();
  ASSERT_EQ(path_->starts, 1);
  monitor_->start();
  EXPECT_EQ(path_->starts, 1) << "a second start starts nothing";
  EXPECT_EQ(scheduler_.pendingTimers(), 1u) << "one probe loop";

  // deliver only posts to the scheduler; the verdict changes when runPending runs the post.
  path_->deliver(false);
  EXPECT_TRUE(monitor_->isOnline()) << "applied only on the main thread's turn";
  scheduler_.runPending();
  EXPECT_FALSE(monitor_->isOnline());
  path_->deliver(false);
  path_->deliver(true);  // satisfied alone never turns it online
  scheduler_.runPending();
  EXPECT_FALSE(monitor_->isOnline());
  EXPECT_EQ(changes_, std::vector<bool>{false});

  // An update still in flight when the monitor goes does nothing.
  path_->deliver(true);
  // The delivery is still queued when the monitor is destroyed; the cancelled token turns the
  // queued post into a no-op.
  monitor_.reset();
  scheduler_.runPending();
  EXPECT_EQ(changes_, std::vector<bool>{false});
}

}  // namespace
}  // namespace tessal::app

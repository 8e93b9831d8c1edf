// The reachability monitor's probe and verdicts against the fake cloud
// (tests/cloud) as the connectivity-check endpoint, on the scheduler's
// virtual time; path changes are injected.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <vector>

#include "Stack/reachability_monitor.h"
#include "tests/integration/fake_cloud.h"
#include "tests/support/app/fake_path_monitor.h"
#include "tests/support/app/fake_scheduler.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using tessal::testing::FakeCloud;
using Reply = nlohmann::ordered_json;

constexpr auto kProbeTimeout = 500ms;

Reply status(int code) { return {{"status", code}, {"body", ""}}; }
Reply redirect(const std::string& to) { return {{"status", 302}, {"body", ""}, {"headers", {{"Location", to}}}}; }
const Reply kHold = {{"hold", true}};

class ReachabilityProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.problem().empty()) GTEST_SKIP() << cloud_.problem();
    // Redirect targets; the probe's own path answers from a queue per test.
    cloud_.call("POST", "/rest-reply", {{"method", "GET"}, {"path", "/landing"}, {"status", 204}, {"body", ""}});
    cloud_.call("POST", "/rest-reply", {{"method", "GET"}, {"path", "/gone"}, {"status", 404}, {"body", ""}});
  }

  void makeMonitor(bool anyStatusCounts = false) {
    auto path = std::make_unique<testing::FakePathMonitor>();
    path_ = path.get();
    monitor_.emplace(ReachabilityMonitor::Environment{
        .scheduler = scheduler_,
        .pathMonitor = std::move(path),
        .probeURL = QUrl(QString::fromStdString(cloud_.url() + "/generate_204")),
        .probeTimeout = kProbeTimeout,
        .anyStatusCounts = anyStatusCounts,
    });
    monitor_->onChange = [this](bool online) { changes_.push_back(online); };
  }

  void answer(const std::vector<Reply>& replies) {
    cloud_.call("POST", "/rest-queue", {{"method", "GET"}, {"path", "/generate_204"}, {"replies", replies}});
  }

  size_t probesSeen() {
    size_t count = 0;
    const auto state = cloud_.state();
    for (const auto& request : state["rest"]) count += request["path"] == "/generate_204";
    return count;
  }

  // The probe in flight has ended when the loop sleeps again.
  void waitForProbeEnd() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return scheduler_.pendingTimers() == 1; },
                                static_cast<int>(tessal::testsupport::scaled(10s).count())))
        << "the probe did not end";
  }

  // Runs the next probe, checking that it starts exactly `pause` after the
  // end of the last one.
  void probeAfter(std::chrono::seconds pause) {
    scheduler_.advance(pause - 1ms);
    ASSERT_EQ(scheduler_.pendingTimers(), 1u) << "probed before " << pause.count() << " s";
    scheduler_.advance(1ms);
    ASSERT_EQ(scheduler_.pendingTimers(), 0u) << "no probe after " << pause.count() << " s";
    waitForProbeEnd();
  }

  FakeCloud cloud_;
  testing::FakeScheduler scheduler_;
  testing::FakePathMonitor* path_ = nullptr;
  std::optional<ReachabilityMonitor> monitor_;
  std::vector<bool> changes_;
};

// Each answer twice: a success keeps the verdict online, a failure twice in
// a row turns it offline.
TEST_F(ReachabilityProbeTest, AnswersThatCountAsSuccess) {
  struct Row {
    const char* name;
    Reply reply;
    bool success;
  } rows[] = {
      {"204", status(204), true},
      {"200", status(200), true},
      {"399", status(399), true},
      {"302 followed to a 204", redirect("/landing"), true},
      {"302 followed to a 404", redirect("/gone"), false},
      {"302 without a Location", status(302), true},
      {"199", status(199), false},
      {"404", status(404), false},
      {"500", status(500), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    changes_.clear();
    answer({row.reply, row.reply});
    makeMonitor();
    monitor_->start();
    waitForProbeEnd();
    probeAfter(20s);
    EXPECT_EQ(monitor_->isOnline(), row.success);
  }
}

// Probing the cloud's own address (no check address configured): any answer
// of the service means it is reachable; only a transport failure counts.
TEST_F(ReachabilityProbeTest, TheCloudsAddressCountsAnyAnswer) {
  for (int code : {404, 401, 500}) {
    SCOPED_TRACE(code);
    answer({status(code), status(code)});
    makeMonitor(/*anyStatusCounts=*/true);
    monitor_->start();
    waitForProbeEnd();
    probeAfter(20s);
    EXPECT_TRUE(monitor_->isOnline());
  }
  answer({kHold, kHold});
  makeMonitor(/*anyStatusCounts=*/true);
  monitor_->start();
  waitForProbeEnd();
  probeAfter(20s);
  EXPECT_FALSE(monitor_->isOnline()) << "no answer at all is still offline";
}

TEST_F(ReachabilityProbeTest, ProbeRequestBypassesCaches) {
  answer({status(204)});
  makeMonitor();
  monitor_->start();
  waitForProbeEnd();
  auto rest = cloud_.state()["rest"];
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["method"], "GET");
  EXPECT_EQ(rest[0]["headers"].value("cache-control", "<none>"), "no-cache");
  EXPECT_EQ(rest[0]["headers"].value("authorization", "<none>"), "<none>");
}

TEST_F(ReachabilityProbeTest, AHungProbeFailsAfterItsTimeOut) {
  answer({kHold, kHold});
  makeMonitor();
  QElapsedTimer clock;
  clock.start();
  monitor_->start();
  EXPECT_TRUE(monitor_->isOnline()) << "online until a verdict says otherwise";
  waitForProbeEnd();
  EXPECT_GE(clock.elapsed(), kProbeTimeout.count() - 50);
  EXPECT_TRUE(monitor_->isOnline());
  probeAfter(20s);
  EXPECT_FALSE(monitor_->isOnline());
  EXPECT_EQ(changes_, std::vector<bool>{false});
}

TEST_F(ReachabilityProbeTest, FailuresCountInARowAndPausesFollowTheVerdict) {
  answer({status(500), status(204), status(500), status(500), status(500), status(204), status(204)});
  makeMonitor();
  monitor_->start();
  monitor_->start();  // no second loop
  waitForProbeEnd();
  EXPECT_TRUE(monitor_->isOnline()) << "one failure";
  probeAfter(20s);
  EXPECT_TRUE(monitor_->isOnline()) << "a success resets the count";
  probeAfter(20s);
  EXPECT_TRUE(monitor_->isOnline()) << "one failure again";
  probeAfter(20s);
  EXPECT_FALSE(monitor_->isOnline()) << "the second in a row";
  probeAfter(6s);
  EXPECT_FALSE(monitor_->isOnline());
  probeAfter(6s);
  EXPECT_TRUE(monitor_->isOnline());
  probeAfter(20s);
  EXPECT_EQ(changes_, (std::vector<bool>{false, true}));
  EXPECT_EQ(probesSeen(), 7u);
}

TEST_F(ReachabilityProbeTest, PathLossAndReturn) {
  answer({status(204), status(204), status(204)});
  makeMonitor();
  monitor_->start();
  waitForProbeEnd();

  path_->deliver(false);
  scheduler_.runPending();
  EXPECT_FALSE(monitor_->isOnline()) << "offline at once";
  // The pause chosen before the loss stands; a success on an unsatisfied
  // path does not turn the verdict online.
  probeAfter(20s);
  EXPECT_FALSE(monitor_->isOnline());

  path_->deliver(true);
  scheduler_.runPending();
  EXPECT_FALSE(monitor_->isOnline()) << "a satisfied path waits for a probe";
  probeAfter(6s);
  EXPECT_TRUE(monitor_->isOnline());
  EXPECT_EQ(changes_, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tessal::app

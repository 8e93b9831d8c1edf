// The loop: asynchronous passes, the serial apply worker and its queue, the
// ingress loop and the ticker on virtual time.

#include <gmock/gmock.h>

#include "agent/internal/reconciler/reconciler_test_fixture.h"

namespace tessal::reconciler::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ReconcilerRunTest : public ReconcilerTest {
 protected:
  void start() {
    runner_ = std::jthread([this](std::stop_token stop) { rec->Run(stop); });
  }
  void stop() {
    runner_.request_stop();
    runner_.join();
  }
  void TearDown() override {
    if (runner_.joinable()) {
      for (const char* id : {"a", "b"}) engine.release(id);
      stop();
    }
  }
  // Asks for a pass and waits until one more has listed the containers.
  void pass() {
    const int before = engine.lists();
    rec->Trigger();
    ASSERT_TRUE(eventually([&] { return engine.lists() > before; }));
  }

  // Handed to the reconciler: they outlive the runner, which TearDown joins
  // (a test's own local would be gone while the loop still calls it).
  FakeCompose compose;
  CountingIngress ingress;
  std::jthread runner_;
};

TEST_F(ReconcilerRunTest, FirstInstallQueuedBehindActiveJobIsReported) {
  put("a");
  engine.hold("a");
  start();
  ASSERT_TRUE(eventually([&] { return engine.applying("a"); }));
  EXPECT_EQ(rec->ActiveWork().active, "a");

  put("b");
  // A burst of requests while "a" is applied queues "b" once.
  for (int i = 0; i < 20; ++i) rec->Trigger();
  pass();
  pass();
  auto work = rec->ActiveWork();
  EXPECT_EQ(work.active, "a");
  EXPECT_THAT(work.queued, ElementsAre("b"));
  EXPECT_THAT(reporter.all(), ElementsAre("b queued -1"));
  EXPECT_EQ(get("a").ObservedState, "installing");

  engine.release("a");
  ASSERT_TRUE(eventually([&] { return get("b").ObservedState == "installed"; }));
  EXPECT_EQ(get("a").ObservedState, "installed");
  // "a", then "b"; a pass the burst left pending may converge them again
  // after that, each apply then finding nothing to change.
  const auto applied = engine.applied();
  ASSERT_GE(applied.size(), 2u);
  EXPECT_THAT(std::vector(applied.begin(), applied.begin() + 2), ElementsAre("a", "b"));
  ASSERT_TRUE(eventually([&] { return rec->ActiveWork().active.empty() && rec->ActiveWork().queued.empty(); }));
}

TEST_F(ReconcilerRunTest, AlreadyInstalledInstancesAreNotListedAsWork) {
  put("a", R"({"image":"busybox:1"})", "container", "installed", "installed");
  engine.hold("a");
  start();
  ASSERT_TRUE(eventually([&] { return engine.applying("a"); }));
  EXPECT_EQ(rec->ActiveWork().active, "");
  put("b", R"({"image":"busybox:1"})", "container", "installed", "error");
  pass();
  EXPECT_THAT(rec->ActiveWork().queued, IsEmpty());
  // Not a first install: no "queued" report.
  EXPECT_THAT(reporter.all(), IsEmpty());
}

TEST_F(ReconcilerRunTest, StopDuringInstallWaitsThenPassRemoves) {
  put("a");
  engine.hold("a");
  start();
  ASSERT_TRUE(eventually([&] { return engine.applying("a"); }));

  setDesired("a", "stopped");
  pass();
  // The pass leaves the instance to the worker.
  for (const auto& c : engine.calls()) EXPECT_NE(c.op, "remove");

  engine.release("a");
  // The worker sees the new desired state and asks for the pass that stops it.
  ASSERT_TRUE(eventually([&] { return !engine.applying("a") && !engine.has("a"); }));
  auto calls = engine.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "apply");
  EXPECT_EQ(calls.back().op, "remove");
  EXPECT_TRUE(exists("a"));
}

TEST_F(ReconcilerRunTest, RemovedWhileQueuedIsNotApplied) {
  put("a");
  put("b");
  engine.hold("a");
  start();
  ASSERT_TRUE(eventually([&] { return engine.applying("a"); }));
  ASSERT_THAT(rec->ActiveWork().queued, ElementsAre("b"));

  setDesired("b", "removed");
  pass();
  EXPECT_TRUE(exists("b"));  // still queued: the pass leaves it alone

  engine.release("a");
  ASSERT_TRUE(eventually([&] { return !exists("b"); }));
  EXPECT_THAT(engine.applied(), Each(Eq("a")));
}

TEST_F(ReconcilerRunTest, AnApplyThatThrowsIsThatInstancesErrorAndTheWorkerGoesOn) {
  rec->SetCompose(&compose);
  compose.throwing = {"a"};
  put("a", R"({"services":[]})", "compose");
  put("b");
  start();
  ASSERT_TRUE(eventually([&] { return get("b").ObservedState == "installed"; }));
  EXPECT_EQ(get("a").ObservedState, "error");
  EXPECT_THAT(get("a").ObservedJSON, HasSubstr("invalid UTF-8 byte"));

  // The worker is still there for the next pass.
  {
    std::lock_guard lock(compose.mu);
    compose.throwing.clear();
  }
  pass();
  ASSERT_TRUE(eventually([&] { return get("a").ObservedState == "installed"; }));
}

TEST_F(ReconcilerRunTest, ChangesWakeIngressAndHook) {
  rec->SetIngress(&ingress);
  put("a");
  start();
  ASSERT_TRUE(eventually([&] { return get("a").ObservedState == "installed"; }));
  ASSERT_TRUE(eventually([&] { return ingress.applies.load() >= 1; }));
  EXPECT_GE(changes.load(), 1);

  const int before = ingress.applies.load();
  rec->TriggerIngress();
  ASSERT_TRUE(eventually([&] { return ingress.applies.load() > before; }));
}

TEST_F(ReconcilerRunTest, ZeroIntervalTicksEveryThirtySecondsOnTheClock) {
  EXPECT_EQ(rec->interval(), std::chrono::seconds(30));
  start();
  ASSERT_TRUE(eventually([&] { return engine.lists() == 1 && clock.sleepers() > 0; }));

  clock.advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine.lists(), 1);

  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return engine.lists() == 2; }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return engine.lists() == 3; }));
}

TEST_F(ReconcilerRunTest, FailedPassIsLoggedAndTheLoopGoesOn) {
  engine.setListError("list containers: EOF");
  start();
  ASSERT_TRUE(eventually([&] { return !logs->withMsg("reconcile failed").empty(); }));
  EXPECT_EQ(logs->withMsg("reconcile failed")[0]["err"], "list observed: list containers: EOF");
  engine.setListError(std::nullopt);
  put("a");
  rec->Trigger();
  ASSERT_TRUE(eventually([&] { return get("a").ObservedState == "installed"; }));
}

TEST_F(ReconcilerRunTest, StopEndsRunWhileAnApplyIsHeld) {
  put("a");
  engine.hold("a");
  start();
  ASSERT_TRUE(eventually([&] { return engine.applying("a"); }));
  // Run returns only after its worker has let go of the apply.
  stop();
  EXPECT_FALSE(engine.applying("a"));
  EXPECT_EQ(get("a").ObservedState, "installing");
}

}  // namespace
}  // namespace tessal::reconciler::testing

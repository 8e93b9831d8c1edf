#include "Core/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/app/fake_scheduler.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;

Task<> sleeper(Scheduler& s, std::chrono::nanoseconds d, Cancel cancel, std::vector<std::string>& log,
               std::string name) {
  bool slept = co_await s.sleepFor(d, cancel);
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      static_cast<FakeScheduler&>(s).elapsed());
  log.push_back(name + (slept ? " slept" : " cancelled") + " at " + std::to_string(at.count()) + "ms");
}

TEST(SchedulerTest, SleepsWakeInDeadlineOrderAtTheirDeadlines) {
  FakeScheduler s;
  Cancel cancel;
  std::vector<std::string> log;
  sleeper(s, 3s, cancel, log, "c");
  sleeper(s, 1s, cancel, log, "a");
  sleeper(s, 2s, cancel, log, "b");
  sleeper(s, 2s, cancel, log, "b2");  // same deadline: order of the calls
  s.advance(1500ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a slept at 1000ms"}));
  s.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"a slept at 1000ms", "b slept at 2000ms", "b2 slept at 2000ms",
                                           "c slept at 3000ms"}));
}

TEST(SchedulerTest, CancelledSleepReturnsEarlyAndSaysSo) {
  FakeScheduler s;
  Cancel cancel;
  std::vector<std::string> log;
  sleeper(s, 10s, cancel, log, "long");
  s.advance(2s);
  cancel.cancel();
  // Resumed on a later turn of the loop, never inside cancel() itself.
  EXPECT_TRUE(log.empty());
  s.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"long cancelled at 2000ms"}));
  EXPECT_EQ(s.pendingTimers(), 0u);
  s.advance(20s);
  EXPECT_EQ(log.size(), 1u);

  // A sleep begun on a set flag does not wait at all; one of a child flag
  // ends when the parent is cancelled.
  sleeper(s, 5s, cancel, log, "late");
  EXPECT_EQ(log.back(), "late cancelled at 22000ms");
  Cancel parent;
  sleeper(s, 5s, parent.child(), log, "child");
  parent.cancel();
  s.runPending();
  EXPECT_EQ(log.back(), "child cancelled at 22000ms");
}

// A poll loop that cancels its own flag in its third step: the step runs to
// its end, then the loop stops at its next check.
Task<> selfCancellingLoop(Scheduler& s, Cancel cancel, std::vector<std::string>& log) {
  for (int step = 1; step <= 10; ++step) {
    log.push_back("begin " + std::to_string(step));
    if (step == 3) cancel.cancel();
    log.push_back("end " + std::to_string(step));
    if (!co_await s.sleepFor(6s, cancel)) co_return;
  }
}

TEST(SchedulerTest, TaskThatCancelsItselfFinishesOnlyItsCurrentStep) {
  FakeScheduler s;
  Cancel cancel;
  std::vector<std::string> log;
  Task<> loop = selfCancellingLoop(s, cancel, log);
  s.advance(60s);
  EXPECT_TRUE(loop.done());
  EXPECT_EQ(log, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}));
}

// An owner whose loop touches its members at every step.
class Poller {
 public:
  Poller(Scheduler& s, int& frames) : counts_(std::make_unique<int[]>(64)) { loop(s, scope_.token(), frames); }
  int steps() const { return counts_[0]; }

 private:
  Task<> loop(Scheduler& s, Cancel cancel, int& frames) {
    struct FrameCount {
      int& n;
      explicit FrameCount(int& n) : n(n) { ++n; }
      ~FrameCount() { --n; }
    } alive(frames);
    while (true) {
      ++counts_[0];
      if (!co_await s.sleepFor(6s, cancel)) co_return;
    }
  }

  std::unique_ptr<int[]> counts_;
  CancelScope scope_;
};

TEST(SchedulerTest, OwnerDestroyedWhileItsLoopSleepsIsNeverTouchedAgain) {
  FakeScheduler s;
  int frames = 0;
  auto poller = std::make_unique<Poller>(s, frames);
  s.advance(13s);
  EXPECT_EQ(poller->steps(), 3);
  EXPECT_EQ(frames, 1);
  poller.reset();  // its loop is asleep; under ASan any later touch fails
  s.advance(60s);
  EXPECT_EQ(frames, 0);  // the frame ended and was freed
  EXPECT_EQ(s.pendingTimers(), 0u);
}

Task<int> slowAnswer(Scheduler& s, Cancel cancel) {
  co_await s.sleepFor(1s, cancel);
  co_return 42;
}

Task<> await(Task<int> task, std::vector<int>& got) { got.push_back(co_await task); }

TEST(SchedulerTest, EveryWaiterOnOneTaskResumesWithItsResult) {
  FakeScheduler s;
  Cancel cancel;
  std::vector<int> got;
  Task<int> shared = slowAnswer(s, cancel);
  await(shared, got);
  await(shared, got);
  EXPECT_TRUE(got.empty());
  s.advance(1s);
  EXPECT_EQ(got, (std::vector<int>{42, 42}));
  await(shared, got);  // a waiter that comes after the end gets it at once
  EXPECT_EQ(got, (std::vector<int>{42, 42, 42}));
}

Task<> offThread(Scheduler& s, std::vector<std::string>& log) {
  log.push_back("before");
  // Work that owns what it works on, named outside the co_await (task.h).
  auto owned = std::make_unique<std::string>("worked");
  auto work = [owned = std::move(owned)] { return *owned; };
  std::string text = co_await s.runOffThread(std::move(work));
  log.push_back(text);
}

TEST(SchedulerTest, OffThreadWorkResumesTheCallerOnALaterTurn) {
  FakeScheduler s;
  std::vector<std::string> log;
  offThread(s, log);
  EXPECT_EQ(log, (std::vector<std::string>{"before"}));
  s.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"before", "worked"}));
}

}  // namespace
}  // namespace tessal::app

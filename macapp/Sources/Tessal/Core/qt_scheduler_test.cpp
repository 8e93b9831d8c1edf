/*
 * Runs tasks on a real QtScheduler, spinning the Qt event loop with QTest::qWaitFor so the timerfd
 * notifier, posted calls and pool completions get delivered. Checks that sleeps last their full
 * time and that off-thread work resumes on the main thread.
 */
#include "Core/qt_scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

Task<> sleepThenOffThread(Scheduler& s, Cancel cancel, std::vector<std::string>& log) {
  auto start = s.continuousNow();
  bool slept = co_await s.sleepFor(30ms, cancel);
  // Elapsed time is read from the same continuous clock the timer waits on.
  log.push_back(slept && s.continuousNow() - start >= 30ms ? "slept" : "woke early");
  QThread* worker = co_await s.runOffThread([] { return QThread::currentThread(); });
  log.push_back(worker != QCoreApplication::instance()->thread() ? "worked off the main thread" : "worked inline");
  log.push_back(QThread::currentThread() == QCoreApplication::instance()->thread() ? "back on the main thread"
                                                                                 : "resumed elsewhere");
}

TEST(QtSchedulerTest, SleepsOnTheContinuousClockAndRunsWorkOffTheMainThread) {
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler) << scheduler.error().message();
  Cancel cancel;
  std::vector<std::string> log;
  Task<> task = sleepThenOffThread(**scheduler, cancel, log);
  EXPECT_TRUE(QTest::qWaitFor([&] { return task.done(); }, 10'000));
  EXPECT_EQ(log, (std::vector<std::string>{"slept", "worked off the main thread", "back on the main thread"}));
}

TEST(QtSchedulerTest, CancelWakesALongSleepThroughTheEventLoop) {
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler);
  Cancel cancel;
  bool result = true;
  auto sleepLong = [](Scheduler& s, Cancel c, bool& out) -> Task<> { out = co_await s.sleepFor(1h, c); };
  Task<> task = sleepLong(**scheduler, cancel, result);
  (**scheduler).post([cancel] { cancel.cancel(); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return task.done(); }, 10'000));
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace tessal::app

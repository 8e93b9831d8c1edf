/*
 * Tests of BoundedTasks. One case leaves a task blocked past the deadline and checks that it is
 * named and then detached. The other checks that waitUntil returns early once every task has
 * ended, and that an empty group returns nothing.
 */
#include "common/bounded_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stop_token>

namespace tessal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BoundedTasks, NamesTheTasksStillRunningAtTheDeadline) {
  std::stop_source stop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    BoundedTasks tasks;
    // This body waits on a condition variable that only the stop token can wake, so it ends as
    // soon as stop is requested.
    tasks.start("quick", [token = stop.get_token()] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, token, [] { return false; });
    });
    // This task ignores the stop request and waits on a promise that is kept only after the group
    // is destroyed, so it must outlive the wait.
    tasks.start("deaf", [released] { released.wait(); });
    stop.request_stop();

    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(tasks.waitUntil(started + 200ms), ElementsAre("deaf"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The group goes while "deaf" still runs: it is detached, not joined.
  }
  // The detached thread finishes only here, after the group's destructor has run.
  release.set_value();
}

TEST(BoundedTasks, ReturnsOnceEveryTaskHasEnded) {
  BoundedTasks tasks;
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  tasks.start("a", [started] { started.wait(); });
  tasks.start("b", [] {});
  go.set_value();
  auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(tasks.waitUntil(before + 60s), IsEmpty());
  // This is far below the 60 s deadline, so the wait ended on the last task's notification and not
  // on the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_THAT(BoundedTasks().waitUntil(before), IsEmpty());
}

}  // namespace
}  // namespace tessal

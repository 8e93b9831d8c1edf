#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessal {
namespace {

// Jobs that each wait until all of a round have started: they only finish
// when every job of the round runs at once, parked threads and new ones alike.
TEST(WorkerPoolTest, EveryJobRunsAtOnceWithParkedThreadsReused) {
  WorkerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  for (int round : {4, 7, 3}) {
    SCOPED_TRACE(round);
    int started = 0;
    int finished = 0;
    bool allStarted = true;  // no job gave up waiting for the others
    for (int i = 0; i < round; ++i) {
      pool.run([&] {
        std::unique_lock hold(mu);
        ++started;
        cv.notify_all();
        bool sawAll = cv.wait_for(hold, std::chrono::seconds(20), [&] { return started == round; });
        allStarted = allStarted && sawAll;
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock hold(mu);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(30), [&] { return finished == round; }));
    EXPECT_TRUE(allStarted);
    EXPECT_EQ(started, round);
  }
}

}  // namespace
}  // namespace tessal

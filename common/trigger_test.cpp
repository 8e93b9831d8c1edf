/*
 * Tests Trigger's coalescing, its stop and its deadline behaviour, and FakeClock's virtual
 * sleeping. Each test polls clock.sleepers() before advancing, so time moves only after a sleeper
 * is registered.
 */
#include "common/trigger.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessal {
namespace {

using namespace std::chrono_literals;

TEST(Trigger, ManyFiresCollapseIntoOne) {
  Trigger t;
  for (int i = 0; i < 5; ++i) t.fire();
  EXPECT_TRUE(t.tryTake());
  EXPECT_FALSE(t.tryTake());
}

TEST(Trigger, WaitReturnsFalseOnStop) {
  Trigger t;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(t.wait(stop.get_token()));
}

TEST(Trigger, WaitUntilOnVirtualTime) {
  FakeClock clock;
  Trigger t;
  std::stop_source stop;
  bool taken = true;
  std::jthread waiter([&] { taken = t.waitUntil(clock, clock.steadyNow() + 30s, stop.get_token()); });
  // Wait (bounded) until the waiter's timer sleeps on the fake clock.
  for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.sleepers(), 1);
  // Advancing to one second short of the deadline must leave the timer asleep. The 10ms pause
  // gives a timer that woke too early time to leave.
  clock.advance(29s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.sleepers(), 1) << "woke before the deadline";
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(taken);

  // With a signal already pending, waitUntil takes it at once and returns true without the clock
  // moving.
  t.fire();
  EXPECT_TRUE(t.waitUntil(clock, clock.steadyNow() + 30s, stop.get_token()));
}

TEST(FakeClock, SleepUntilWakesOnAdvanceAndStop) {
  FakeClock clock;
  std::stop_source stop;
  bool reached = false;
  std::jthread sleeper([&] { reached = clock.sleepFor(5s, stop.get_token()); });
  for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  auto wallBefore = clock.now();
  clock.advance(5s);
  sleeper.join();
  EXPECT_TRUE(reached);
  // Advancing virtual time moves the wall reading by the same 5s.
  EXPECT_EQ(clock.now() - wallBefore, 5s);

  std::jthread stopped([&] { reached = clock.sleepFor(5s, stop.get_token()); });
  for (int i = 0; i < 1000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace tessal

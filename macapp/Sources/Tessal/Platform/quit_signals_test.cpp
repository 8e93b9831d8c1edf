/*
 * Installs QuitSignals, raises SIGTERM and then SIGINT in this process, and checks that each
 * reaches the callback on the event loop, in order.
 */
#include "Platform/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>

namespace tessal::app {
namespace {

TEST(QuitSignalsTest, TermAndIntReachTheMainThreadAsAQuit) {
  std::vector<int> seen;
  auto installed = QuitSignals::install([&](int signal) { seen.push_back(signal); });
  ASSERT_TRUE(installed) << installed.error().message();
  for (int signal : {SIGTERM, SIGINT}) {
    ::raise(signal);  // the default action would end this test program
    // qWaitFor runs the event loop for up to 5000 ms, so the notifier can drain the pipe and call
    // back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty() && seen.back() == signal; }, 5000));
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
}

}  // namespace
}  // namespace tessal::app

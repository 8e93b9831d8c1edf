/*
 * Shows the telemetry card over real host figures and checks the shapes of the texts rather than
 * their values. A signal spy on the readout, together with the fake scheduler, pins the 1.5 s
 * sampling period, the pause while hidden, and the immediate sample when shown again.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>

#include "Platform/host_metrics.h"
#include "Views/Pages/telemetry_figures.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

// The card over this machine's own /proc.
TEST(TelemetryCardTest, FiguresOfThisComputerEveryOneAndAHalfSecondsWhileShown) {
  testing::ViewHarness h;
  h.show("TelemetryCard", {480, 260});
  const QStringList texts = h.texts();
  // Nine texts: the heading, then four label and value pairs.
  ASSERT_EQ(texts.size(), 9) << texts.join(" | ").toStdString();
  EXPECT_EQ(texts.mid(0, 3), (QStringList{"This computer right now", "CPU", "0 %"}));  // the first sample
  EXPECT_EQ(texts[3], "Memory");
  // The expected total is the third space-separated word of a formatted memory text, e.g. "0.0 of
  // 16 GB" gives "16".
  const QString total = TelemetryFigures::memory(0, HostMetrics().memory().total).section(' ', 2);
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d of " + QRegularExpression::escape(total) + "$")
                  .match(texts[4])
                  .hasMatch())
      << texts[4].toStdString();
  EXPECT_EQ(texts[5], "Load (1 min)");
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d\\d$").match(texts[6]).hasMatch()) << texts[6].toStdString();
  EXPECT_EQ(texts[7], "Uptime");
  EXPECT_TRUE(QRegularExpression("^(\\d+m|\\d+h \\d+m|\\d+d \\d+h)$").match(texts[8]).hasMatch())
      << texts[8].toStdString();
  EXPECT_GT(h.find("memoryMeter")->property("fraction").toDouble(), 0);
  h.grab("TelemetryCard");

  QObject* readout = h.object("telemetryReadout");
  ASSERT_NE(readout, nullptr);
  QSignalSpy samples(readout, SIGNAL(sampleChanged()));
  // No sample at 1499 ms and one at 1 ms more, so the period is exactly 1500 ms of fake time.
  h.f.scheduler.advance(1499ms);
  EXPECT_EQ(samples.count(), 0);
  h.f.scheduler.advance(1ms);
  EXPECT_EQ(samples.count(), 1);

  h.window().root()->setVisible(false);
  h.f.scheduler.advance(10s);
  EXPECT_EQ(samples.count(), 1);  // not sampled while hidden
  EXPECT_TRUE(readout->property("measured").toBool());  // the last figures stay
  h.window().root()->setVisible(true);
  EXPECT_EQ(samples.count(), 2);  // back: a sample at once
  h.f.scheduler.advance(1500ms);
  EXPECT_EQ(samples.count(), 3);  // and one timer
}

}  // namespace
}  // namespace tessal::app

/*
 * Checks the uptime unit boundaries, printf-style rounding and binary gigabytes of the figure
 * formatters.
 */
#include "Views/Pages/telemetry_figures.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(TelemetryFiguresTest, UptimeShowsMinutesThenHoursThenDays) {
  struct Row {
    double seconds;
    const char* want;
  };
  // 3599 is still minutes, 3600 starts hours and 86400 starts days; 59.9 truncates to 59 s, hence
  // "0m".
  for (const Row& row : {Row{0, "0m"}, Row{59, "0m"}, Row{59.9, "0m"}, Row{3599, "59m"}, Row{3600, "1h 0m"},
                         Row{18180, "5h 3m"}, Row{86399, "23h 59m"}, Row{86400, "1d 0h"}, Row{90061, "1d 1h"},
                         Row{273600, "3d 4h"}}) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(TelemetryFigures::uptime(row.seconds), row.want);
  }
}

TEST(TelemetryFiguresTest, FiguresRoundAsPrintfAndCountGigabytesOfTwoToTheThirty) {
  constexpr uint64_t GiB = 1ull << 30;
  EXPECT_EQ(TelemetryFigures::cpu(37.4), "37 %");
  EXPECT_EQ(TelemetryFigures::cpu(99.6), "100 %");
  EXPECT_EQ(TelemetryFigures::memory(GiB * 15 / 2, GiB * 16), "7.5 of 16 GB");
  // 1e9 bytes is about 0.93 GiB, printed as 0.9, where decimal GB would read 1.0.
  EXPECT_EQ(TelemetryFigures::memory(1'000'000'000, 2'000'000'000), "0.9 of 2 GB");  // not decimal GB
  // 0.4251 rounds to two places as 0.43.
  EXPECT_EQ(TelemetryFigures::load(0.4251), "0.43");
}

TEST(TelemetryFiguresTest, ATotalOfZeroGivesAnEmptyBar) {
  EXPECT_EQ(TelemetryFigures::memory(0, 0), "0.0 of 0 GB");
  EXPECT_EQ(TelemetryFigures::memoryFraction(5, 0), 0);
  EXPECT_DOUBLE_EQ(TelemetryFigures::memoryFraction(1, 4), 0.25);
}

}  // namespace
}  // namespace tessal::app

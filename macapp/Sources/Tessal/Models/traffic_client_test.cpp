/*
 * Tests of the traffic decoders and the byte formatter. Decoder rows go through the outcome
 * methods with status 200, so every expected failure must surface as ApiError::decode. Formatter
 * rows live in plain functions so that the last test can rerun them under a comma-decimal locale
 * and show that the output ignores the process locale.
 */
#include "Models/traffic_client.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "Models/traffic_format.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(TrafficClientTest, DeviceTraffic) {
  // Rows whose want is nullopt must fail. kMax plus 1 stays kMax and kMin plus -1 stays kMin, and
  // a null "total_bytes" counts as missing, so 0 plus 7 gives 7.
  struct Row {
    const char* body;
    std::optional<DeviceTraffic> want;
  } rows[] = {
      {"{}", DeviceTraffic{}},
      {R"({"total_rx":5,"total_tx":7})", DeviceTraffic{.totalRx = 5, .totalTx = 7, .totalBytes = 12}},
      {R"({"total_rx":5,"total_tx":7,"total_bytes":3})", DeviceTraffic{.totalRx = 5, .totalTx = 7, .totalBytes = 3}},
      {R"({"total_rx":null,"total_tx":7,"total_bytes":null})", DeviceTraffic{.totalTx = 7, .totalBytes = 7}},
      {R"({"total_rx":9223372036854775807,"total_tx":1})", DeviceTraffic{.totalRx = kMax, .totalTx = 1, .totalBytes = kMax}},
      {R"({"total_rx":-9223372036854775808,"total_tx":-1})",
       DeviceTraffic{.totalRx = kMin, .totalTx = -1, .totalBytes = kMin}},
      {R"({"device_id":"d","period_start":"2026-01-01","period_end":"2026-02-01","error":"late"})",
       DeviceTraffic{"d", 0, 0, 0, "2026-01-01", "2026-02-01", "late"}},
      {R"({"total_rx":"5"})", std::nullopt},
      {R"({"total_rx":1.5})", std::nullopt},
      {R"({"total_rx":9223372036854775808})", std::nullopt},
      {R"({"device_id":1})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = TrafficClient::trafficOutcome(CloudOutcome::answer(200, row.body));
    if (row.want) {
      ASSERT_TRUE(got) << row.body;
      EXPECT_EQ(*got, *row.want) << row.body;
    } else {
      ASSERT_FALSE(got) << row.body;
      EXPECT_EQ(got.error(), ApiError::decode()) << row.body;
    }
  }
}

TEST(TrafficClientTest, BillingUsage) {
  // A missing or null "over_limit" fails the whole decode, while missing or null members inside
  // default to 0 or false.
  struct Row {
    const char* body;
    std::optional<BillingUsage> want;
  } rows[] = {
      {R"({"plan":{"included_traffic_gb":100},"usage":{"traffic_gb_month":1.5},"over_limit":{"traffic":true}})",
       BillingUsage{{100}, {1.5}, {true}}},
      {R"({"plan":{},"usage":{"traffic_gb_month":null},"over_limit":{}})", BillingUsage{}},
      {R"({"plan":{},"usage":{}})", std::nullopt},
      {R"({"plan":{},"usage":{},"over_limit":null})", std::nullopt},
      {R"({"plan":{},"usage":{},"over_limit":{"traffic":"no"}})", std::nullopt},
      {R"({"plan":{"included_traffic_gb":"100"},"usage":{},"over_limit":{}})", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = TrafficClient::billingOutcome(CloudOutcome::answer(200, row.body));
    EXPECT_EQ(got.has_value(), row.want.has_value()) << row.body;
    if (got && row.want) {
      EXPECT_EQ(*got, *row.want) << row.body;
    }
  }
}

void expectGigabytes() {
  // Thresholds compare unrounded values. 999,999 bytes are 0.999999 MB, below 1, so they fall to
  // KB, where 999.999 rounds to "1000 KB". 9,960,000,000 bytes are 9.96 GB, below 10, so they get
  // one decimal: "10.0 GB". Ties round to even, so 1,500 and 2,500 both give "2 KB". Negative
  // counts fail every ">= 1" test and land in KB.
  struct Row {
    int64_t bytes;
    const char* want;
  } rows[] = {
      {0, "0 KB"},
      {1'499, "1 KB"},
      {1'500, "2 KB"},
      {2'500, "2 KB"},
      {999'999, "1000 KB"},
      {1'000'000, "1 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'234'567'890, "1.2 GB"},
      {9'960'000'000, "10.0 GB"},
      {10'000'000'000, "10 GB"},
      {123'456'789'012, "123 GB"},
      {-1'499, "-1 KB"},
      {-5'000'000'000, "-5000000 KB"},
      {kMax, "9223372037 GB"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TrafficFormat::gigabytes(row.bytes).toStdString(), row.want) << row.bytes;
  }
}

// As printf's "%.Nf" in the C locale, ties to even.
void expectFixed() {
  // 1.25 and 0.125 are exact binary ties and round to even, while 1.35 is stored slightly above
  // and rounds up to 1.4. -0.4 keeps its sign as "-0".
  struct Row {
    double value;
    int decimals;
    const char* want;
  } rows[] = {
      {15.5, 0, "16"},      {16.5, 0, "16"},      {0.5, 0, "0"},         {-0.4, 0, "-0"},
      {1.25, 1, "1.2"},     {1.35, 1, "1.4"},     {8, 1, "8.0"},         {99.999, 2, "100.00"},
      {0.125, 2, "0.12"},   {1234567.891, 2, "1234567.89"},              {1e21, 0, "1000000000000000000000"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(TrafficFormat::fixed(row.value, row.decimals).toStdString(), row.want) << row.value;
  }
}

TEST(TrafficFormatTest, Gigabytes) { expectGigabytes(); }

TEST(TrafficFormatTest, Fixed) { expectFixed(); }

// Both tables under a locale whose decimal separator is a comma, made for the
// test with localedef (none is installed on a bare system).
TEST(TrafficFormatTest, GigabytesUnderACommaLocale) {
  // localedef builds the locale into a temporary directory, and LOCPATH points the C library at
  // it.
  testsupport::TempDir dir;
  auto made = testsupport::runProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", (dir.path() / "de_DE.UTF-8").string()},
                                      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // Copied into a string because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // This probe shows the switch took effect, so the tables can't pass merely because the locale
  // was unchanged.
  EXPECT_STREQ(probe, "1,5");  // the locale is in force
  expectGigabytes();
  expectFixed();
  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
}

}  // namespace
}  // namespace tessal::app

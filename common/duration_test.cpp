/*
 * Table tests that hold parseDuration and formatDuration to Go's time package. They cover accepted
 * spellings with their values, rejected spellings with Go's exact error text, and formatted forms
 * down to the int64 limits.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

namespace tessal {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesGoNotation) {
  struct Row {
    const char* name;
    const char* text;
    std::chrono::nanoseconds want;
  };
  // "min int64" parses because a negative sum may reach 1<<63, while the same magnitude without a
  // sign fails in the next table.
  const Row rows[] = {
      {"seconds", "30s", 30s},
      {"minutes", "1m", 1min},
      {"compound", "1m30s", 90s},
      {"millis", "500ms", 500ms},
      {"fraction of an hour", "1.5h", 90min},
      {"leading dot", ".5s", 500ms},
      {"trailing dot", "1.s", 1s},
      {"bare zero", "0", 0ns},
      {"signed zero", "-0", 0ns},
      {"plus sign", "+2h", 2h},
      {"negative", "-1m30s", -90s},
      {"micro ascii", "3us", 3us},
      {"micro sign", "3\xC2\xB5s", 3us},
      {"greek mu", "3\xCE\xBCs", 3us},
      {"nanos", "7ns", 7ns},
      {"units repeat", "1s1s", 2s},
      {"max int64", "9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"min int64", "-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = parseDuration(row.text);
    // The ASSERT stops the row before a missing value is dereferenced, and it prints the parse
    // error.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->count(), row.want.count());
  }
}

TEST(Duration, RejectsWithGoMessages) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  // In the "space" row the unit runs up to the next digit or dot, so " s" is read as a unit rather
  // than skipped as whitespace.
  const Row rows[] = {
      {"empty", "", R"(time: invalid duration "")"},
      {"sign only", "-", R"(time: invalid duration "-")"},
      {"number without unit", "30", R"(time: missing unit in duration "30")"},
      {"unknown unit", "3d", R"(time: unknown unit "d" in duration "3d")"},
      {"letters", "abc", R"(time: invalid duration "abc")"},
      {"dot alone", ".s", R"(time: invalid duration ".s")"},
      {"space", "1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"past int64", "9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"hours overflow", "3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = parseDuration(row.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), row.want);
  }
}

TEST(Duration, FormatsLikeGo) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // INT64_MIN is formatted from its magnitude, 9223372036.854775808 s, which splits into 2562047
  // h, 47 m and 16 s plus a nine-digit fraction.
  const Row rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {30s, "30s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(formatDuration(row.d), row.want);
  }
}

}  // namespace
}  // namespace tessal

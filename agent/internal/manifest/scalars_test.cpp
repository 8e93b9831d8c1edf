/*
 * Table tests for the three scalar readers, each row named through SCOPED_TRACE. The rows cover
 * the lenient spellings a template may write and the edge values where the readers saturate or
 * fall back to 0, "" or false.
 */
#include "agent/internal/manifest/scalars.h"

#include <gtest/gtest.h>

namespace tessal::manifest {
namespace {

using nlohmann::json;

TEST(ScalarsTest, ToString) {
  struct Row {
    const char* name;
    json in;
    std::string want;
  };
  // 4294967296.0 checks that an integral float above the 32-bit range still prints as an integer;
  // 0.1 checks the shortest form rather than a long decimal expansion.
  const Row rows[] = {
      {"null", nullptr, ""},
      {"text", "abc", "abc"},
      {"negative integer", -42, "-42"},
      {"large unsigned", 18446744073709551615ull, "18446744073709551615"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"integral float", 3.0, "3"},
      {"integral float beyond int32", 4294967296.0, "4294967296"},
      {"fraction", 1.5, "1.5"},
      {"shortest form", 0.1, "0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toString(row.in), row.want);
  }
}

TEST(ScalarsTest, ToInt) {
  struct Row {
    const char* name;
    json in;
    int64_t want;
  };
  // "-x" gives 0 because the sign reads no digits; true gives 0 because a boolean is not a number
  // to toInt; the twenty nines pass INT64_MAX and saturate.
  const Row rows[] = {
      {"integer", 8080, 8080},
      {"float truncated", 7.9, 7},
      {"negative float truncated toward zero", -7.9, -7},
      {"digits then letters", "42abc", 42},
      {"letters", "abc", 0},
      {"leading blanks and sign", "  -12", -12},
      {"plus sign", "+5", 5},
      {"sign without digits", "-x", 0},
      {"empty text", "", 0},
      {"boolean", true, 0},
      {"null", nullptr, 0},
      {"list", json::array({1}), 0},
      {"overflowing text saturates", "99999999999999999999", INT64_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toInt(row.in), row.want);
  }
}

TEST(ScalarsTest, ToBool) {
  struct Row {
    const char* name;
    json in;
    bool want;
  };
  // "true " fails on its length alone; the number 1 is neither a boolean nor text, so it reads
  // false.
  const Row rows[] = {
      {"true", true, true},           {"false", false, false},     {"text true", "true", true},
      {"text mixed case", "TrUe", true}, {"text yes", "yes", false}, {"text with blank", "true ", false},
      {"number one", 1, false},       {"null", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toBool(row.in), row.want);
  }
}

}  // namespace
}  // namespace tessal::manifest

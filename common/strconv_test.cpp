#include "common/strconv.h"

#include <gtest/gtest.h>

namespace tessal::strconv {
namespace {

TEST(Strconv, ParseIntBaseZero) {
  struct Row {
    const char* text;
    std::expected<int64_t, NumError> want;
  };
  const Row rows[] = {
      {"80", 80},
      {"+80", 80},
      {"-1", -1},
      {"0", 0},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(NumError::Range)},
      {"99999999999999999999999", std::unexpected(NumError::Range)},
      {"", std::unexpected(NumError::Syntax)},
      {"-", std::unexpected(NumError::Syntax)},
      {"08", std::unexpected(NumError::Syntax)},
      {"0x", std::unexpected(NumError::Syntax)},
      {"1__0", std::unexpected(NumError::Syntax)},
      {"_1", std::unexpected(NumError::Syntax)},
      {"1_", std::unexpected(NumError::Syntax)},
      {" 1", std::unexpected(NumError::Syntax)},
      {"1.0", std::unexpected(NumError::Syntax)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseInt(row.text), row.want);
  }
}

TEST(Strconv, ParseBoolAcceptsGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tessal::strconv

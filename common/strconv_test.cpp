/*
 * Table tests for the parsers. Each row pairs an input with the expected value or error, and
 * SCOPED_TRACE puts the failing input into the message. The rows cover each base prefix,
 * underscore placement, the int64_t bounds and one past them, and, for parseDecimal, the sign
 * rules, maxDigits and the result type's own range.
 */
#include "common/strconv.h"

#include <gtest/gtest.h>

namespace tessal::strconv {
namespace {

TEST(Strconv, ParseIntBaseZero) {
  struct Row {
    const char* text;
    std::expected<int64_t, NumError> want;
  };
  // The "017" and "08" rows show that a bare leading zero switches to base 8. Compare
  // parseDecimal's "007" row, which reads 7 in decimal.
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

TEST(Strconv, ParseDecimalSignAndRange) {
  // Passing kAny as maxDigits leaves the digit count unlimited.
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  struct Row {
    const char* text;
    Sign sign;
    size_t maxDigits;
    std::optional<int64_t> want;
  };
  // "0000001" fails with maxDigits 6 even though its value is 1, because leading zeros count.
  // "-123456" passes because the sign is not counted as a digit.
  const Row rows[] = {
      {"443", Sign::none, kAny, 443},
      {"007", Sign::none, kAny, 7},
      {"+1", Sign::none, kAny, std::nullopt},
      {"-1", Sign::none, kAny, std::nullopt},
      {"+1", Sign::plusOrMinus, kAny, 1},
      {"-1", Sign::plusOrMinus, kAny, -1},
      {"+-1", Sign::plusOrMinus, kAny, std::nullopt},
      {"--1", Sign::plusOrMinus, kAny, std::nullopt},
      {"+", Sign::plusOrMinus, kAny, std::nullopt},
      {"", Sign::none, kAny, std::nullopt},
      {"0x1f", Sign::none, kAny, std::nullopt},
      {"1_000", Sign::none, kAny, std::nullopt},
      {" 1", Sign::none, kAny, std::nullopt},
      {"1 ", Sign::none, kAny, std::nullopt},
      {"123456", Sign::none, 6, 123456},
      {"1234567", Sign::none, 6, std::nullopt},
      {"0000001", Sign::none, 6, std::nullopt},
      {"-123456", Sign::plusOrMinus, 6, -123456},
      {"9223372036854775807", Sign::none, kAny, INT64_MAX},
      {"-9223372036854775808", Sign::plusOrMinus, kAny, INT64_MIN},
      {"9223372036854775808", Sign::none, kAny, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseDecimal<int64_t>(row.text, row.sign, row.maxDigits), row.want);
  }
  // The range is the result type's.
  EXPECT_EQ(parseDecimal<int>("2147483647", Sign::none), INT32_MAX);
  // One past INT32_MAX gives an empty result because from_chars checks the range of int, not of
  // int64_t.
  EXPECT_EQ(parseDecimal<int>("2147483648", Sign::none), std::nullopt);
}

TEST(Strconv, ParseBoolAcceptsGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  // Any spelling not in the list is rejected, including other mixed-case forms, empty text and
  // words such as "yes" and "on".
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(parseBool(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tessal::strconv

/*
 * Table tests for the free-space rules on fixed inputs (checkFree, the floor parser, humanize and
 * MiB), followed by checks of EnsureFreeAtLeast against the real temporary folder and environment
 * variable. The rows pin exact messages and boundaries, such as free space exactly equal to the
 * need, so a change to the wording or to a comparison shows up here.
 */
#include "agent/internal/diskcheck/diskcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

namespace tessal::diskcheck {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

TEST(CheckFree, FloorAndTemplateRequirement) {
  struct Row {
    const char* name;
    FreeSpace free;
    uint64_t floor;
    uint64_t required;
    const char* wantError;  // nullptr: passes
  };
  // MiB(4096) is 4 GiB, above the 2 GiB floor, so the first row must use the template wording. The
  // 100 MiB rows fall back to the floor instead.
  const Row rows[] = {
      {"template needs more than is free", {3 * kGiB, true}, kDefaultMinFreeBytes, MiB(4096),
       "insufficient disk space: 3.0 GiB free, template requires 4.0 GiB free. Free up space or choose a "
       "smaller option and retry"},
      {"small template, enough free", {3 * kGiB, true}, kDefaultMinFreeBytes, MiB(100), nullptr},
      {"small template under the floor", {kGiB, true}, kDefaultMinFreeBytes, MiB(100),
       "insufficient disk space: 1.0 GiB free, need at least 2.0 GiB \u2014 free up space and retry"},
      {"requirement equal to floor names the floor", {kGiB, true}, kDefaultMinFreeBytes, kDefaultMinFreeBytes,
       "need at least 2.0 GiB"},
      {"no requirement", {kGiB, true}, kDefaultMinFreeBytes, 0, "need at least 2.0 GiB"},
      {"free exactly the need", {4 * kGiB, true}, kDefaultMinFreeBytes, 4 * kGiB, nullptr},
      {"one byte short", {4 * kGiB - 1, true}, kDefaultMinFreeBytes, 4 * kGiB, "template requires 4.0 GiB"},
      {"lowered floor", {2 * 1048576, true}, 1048576, 0, nullptr},
      {"unknown free space never refuses", {0, false}, kDefaultMinFreeBytes, std::numeric_limits<uint64_t>::max(),
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = checkFree(row.free, row.floor, row.required);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // Matching a substring lets the short rows check only which message was picked.
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

TEST(MinFreeBytes, ParsesTheVariable) {
  struct Row {
    const char* name;
    std::optional<std::string_view> value;
    uint64_t want;
  };
  // Each rejected form yields the default rather than an error. "above 64 bits" is one more than
  // the largest value, which from_chars reports as out of range.
  const Row rows[] = {
      {"unset", std::nullopt, kDefaultMinFreeBytes},
      {"empty", "", kDefaultMinFreeBytes},
      {"zero", "0", kDefaultMinFreeBytes},
      {"not a number", "abc", kDefaultMinFreeBytes},
      {"signed", "+5", kDefaultMinFreeBytes},
      {"negative", "-5", kDefaultMinFreeBytes},
      {"trailing text", "10MB", kDefaultMinFreeBytes},
      {"blank around", " 10", kDefaultMinFreeBytes},
      {"above 64 bits", "18446744073709551616", kDefaultMinFreeBytes},
      {"one MiB", "1048576", 1048576},
      {"largest", "18446744073709551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(minFreeBytesFrom(row.value), row.want);
  }
}

TEST(Humanize, BinaryUnitsWithOneDecimal) {
  struct Row {
    uint64_t bytes;
    const char* want;
  };
  // 1048575 is one byte short of 1 MiB, yet the one-decimal format rounds it to 1024.0 KiB rather
  // than moving to the next unit.
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {2147483648, "2.0 GiB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(humanize(row.bytes), row.want);
  }
}

TEST(MiB, ConvertsPositiveCountsOnly) {
  EXPECT_EQ(MiB(-5), 0u);
  EXPECT_EQ(MiB(0), 0u);
  EXPECT_EQ(MiB(100), 104857600u);
  // INT64_MAX MiB needs more than 64 bits, so the result saturates.
  EXPECT_EQ(MiB(std::numeric_limits<int64_t>::max()), std::numeric_limits<uint64_t>::max());
}

// The thin layer over the real environment and file system.
class EnsureFreeAtLeastTest : public ::testing::Test {
 protected:
  // Unsetting the variable after each test keeps the floors set here from reaching other tests.
  void TearDown() override { ::unsetenv(kMinFreeEnv); }
};

TEST_F(EnsureFreeAtLeastTest, ReadsTheRealFileSystemAndVariable) {
  const std::string dir = ::testing::TempDir();
  FreeSpace free = FreeBytes(dir);
  ASSERT_TRUE(free.known);
  EXPECT_GT(free.bytes, 0u);

  ::setenv(kMinFreeEnv, "1", 1);
  EXPECT_EQ(MinFreeBytes(), 1u);
  EXPECT_TRUE(EnsureFreeAtLeast(dir, 0).has_value());

  ::setenv(kMinFreeEnv, "18446744073709551615", 1);
  auto refused = EnsureFreeAtLeast(dir, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("need at least 16.0 EiB"), std::string::npos);

  ::setenv(kMinFreeEnv, "abc", 1);
  EXPECT_EQ(MinFreeBytes(), kDefaultMinFreeBytes);
}

TEST_F(EnsureFreeAtLeastTest, MissingPathNeverRefuses) {
  const std::string missing = (std::filesystem::path(::testing::TempDir()) / "no-such-dir" / "x").string();
  EXPECT_FALSE(FreeBytes(missing).known);
  // Even the largest requirement passes when the file system cannot be queried.
  EXPECT_TRUE(EnsureFreeAtLeast(missing, std::numeric_limits<uint64_t>::max()).has_value());
}

}  // namespace
}  // namespace tessal::diskcheck

/*
 * Checks that Hash yields bcrypt hashes that pass ValidHash, with cost 10 and a fresh salt on each
 * call, and that it refuses passwords bcrypt would cut short.
 */
#include "agent/internal/basicauth/password_hash.h"

#include <gtest/gtest.h>

#include "agent/internal/basicauth/credentials.h"

namespace tessal::basicauth {
namespace {

TEST(Hash, GivesValidBcryptWithCostTenAndFreshSalt) {
  auto first = Hash("correct horse");
  auto second = Hash("correct horse");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(ValidHash(*first)) << *first;
  EXPECT_EQ(first->substr(0, 7), "$2b$10$");
  // Two hashes of the same password can differ only through their salts.
  EXPECT_NE(*first, *second);  // salts differ
}

TEST(Hash, RefusesPasswordsBcryptWouldCutShort) {
  struct Row {
    const char* name;
    std::string password;
    const char* wantError;
  };
  const Row rows[] = {
      {"73 bytes", std::string(73, 'p'), "hash password: password length exceeds 72 bytes"},
      {"nul byte", std::string("pass\0word", 9), "hash password: password contains a NUL byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Hash(row.password);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.wantError);
  }
  // 72 bytes is the longest password Hash accepts.
  auto longest = Hash(std::string(72, 'p'));
  EXPECT_TRUE(longest.has_value());
}

}  // namespace
}  // namespace tessal::basicauth

/*
 * Table tests for the credential rules and the bcrypt hash shape check; each row is named for
 * SCOPED_TRACE.
 */
#include "agent/internal/basicauth/credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal::basicauth {
namespace {

const std::string kEAcute = "\xC3\xA9";  // é, two bytes

// Returns n copies of s back to back; repeat(kEAcute, 8) is 16 bytes but 8 characters.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateCredentials, FirstFailingRuleDecides) {
  struct Row {
    const char* name;
    std::string user;
    std::string password;
    const char* wantError;  // nullptr: accepted
  };
  // The rows pin the order of checks: user before password. For the password the order is UTF-8
  // validity, then minimum length, then maximum bytes, then control characters. Limits are probed
  // at 64 and 65 user characters and at 72 and 73 password bytes.
  const Row rows[] = {
      {"one-letter user", "a", "password", nullptr},
      {"user with at sign, dots, hyphens", "ops.team-1@example", "password", nullptr},
      {"64-character user", repeat("u", 64), "password", nullptr},
      {"65-character user", repeat("u", 65), "password", "username must be 1-64 characters of [A-Za-z0-9._@-]"},
      {"empty user", "", "password", "username must be 1-64 characters"},
      {"user with blank", "a b", "password", "username must be 1-64 characters"},
      {"user with trailing line feed", "admin\n", "password", "username must be 1-64 characters"},
      {"user with non-ascii letter", "j" + kEAcute, "password", "username must be 1-64 characters"},
      {"user checked before password", "a b", "x", "username must be"},
      {"8 two-byte characters", "admin", repeat(kEAcute, 8), nullptr},
      {"7 two-byte characters", "admin", repeat(kEAcute, 7), "password must be at least 8 characters"},
      {"72 ascii bytes", "admin", repeat("p", 72), nullptr},
      {"73 ascii bytes", "admin", repeat("p", 73), "password must be at most 72 bytes"},
      {"37 two-byte characters are 74 bytes", "admin", repeat(kEAcute, 37), "password must be at most 72 bytes"},
      {"invalid utf8", "admin", "passwor\xFF", "password must be valid UTF-8"},
      {"truncated sequence", "admin", "password\xC3", "password must be valid UTF-8"},
      {"overlong slash", "admin", "password\xC0\xAF", "password must be valid UTF-8"},
      {"utf16 surrogate", "admin", "password\xED\xA0\x80", "password must be valid UTF-8"},
      {"invalid utf8 before length", "admin", "\xFF", "password must be valid UTF-8"},
      {"tab", "admin", "pass\tword", "password must not contain control characters"},
      {"delete character", "admin", "pass\x7Fword", "password must not contain control characters"},
      {"nul byte", "admin", std::string("pass\0word", 9), "password must not contain control characters"},
      {"blank allowed", "admin", "pass word", nullptr},
      {"characters above U+007F allowed", "admin", "p\xC2\x80ssword", nullptr},
      {"short password reported before control character", "admin", "a\tb", "password must be at least 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateCredentials(row.user, row.password);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // Matches by substring, so a row may give only the start of the message.
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

TEST(ValidHash, AcceptsOnlyFullBcryptHashes) {
  const std::string tail = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.";  // salt + digest
  // 53 characters are bcrypt's 22 of salt and 31 of digest.
  ASSERT_EQ(tail.size(), 53u);
  struct Row {
    const char* name;
    std::string hash;
    bool want;
  };
  // The one-digit cost row appends one extra character, so the hash is still 60 characters long
  // and only the cost's width rejects it. The outside-alphabet row likewise keeps 60 characters.
  const Row rows[] = {
      {"2a", "$2a$10$" + tail, true},
      {"2b", "$2b$12$" + tail, true},
      {"2x", "$2x$04$" + tail, true},
      {"2y", "$2y$05$" + tail, true},
      {"59 characters", "$2a$10$" + tail.substr(0, 52), false},
      {"61 characters", "$2a$10$" + tail + "a", false},
      {"variant 2c", "$2c$10$" + tail, false},
      {"one-digit cost", "$2a$1$" + tail + "a", false},
      {"character outside the alphabet", "$2a$10$" + tail.substr(0, 52) + "+", false},
      {"trailing line feed", "$2a$10$" + tail + "\n", false},
      {"md5 crypt", "$apr1$abcdefgh$abcdefghijklmnopqrstuv", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValidHash(row.hash), row.want);
  }
}

}  // namespace
}  // namespace tessal::basicauth

#include "agent/internal/redact/redact.h"

#include <gtest/gtest.h>

namespace tessal::redact {
namespace {

TEST(IsSecretKey, MatchesPatternsAndKeySuffix) {
  struct Row {
    const char* key;
    bool want;
  };
  const Row rows[] = {
      {"DB_PASSWORD", true},  {"ApiToken", true},   {"PRIVATE_PEM", true},   {"mail_apikey", true},
      {"smtp_passwd", true},  {"client_secret", true}, {"stripe_api_key", true}, {"SSH_KEY", true},
      {"key", true},          {"KEY", true},        {"MONKEY", false},       {"KEYS", false},
      {"KEY_ID", false},      {"hostname", false},  {"", false},             {"_KEY", true},
      {"\xC5\xBF" "ecret", true},  // long s upper-cases to S
      {"pr\xC4\xB1vate_pem", true},  // dotless i upper-cases to I
      {"p\xC3\xA4ssword", false},  // ä is not a
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(IsSecretKey(row.key), row.want);
  }
}

}  // namespace
}  // namespace tessal::redact

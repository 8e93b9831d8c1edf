/*
 * Runs PayloadPreview over a table of raw payloads and compares each result with the exact
 * expected text. The cases cover the 256-byte cut, masking with sorted keys, non-JSON input and a
 * bare scalar.
 */
#include "agent/internal/redact/payload_preview.h"

#include <gtest/gtest.h>

namespace tessal::redact {
namespace {

TEST(PayloadPreviewTest, Cases) {
  struct Row {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The framing {"note":""} takes 11 bytes, so this payload is exactly 1000 bytes long, and its
  // expected preview is its first 256 bytes followed by the ellipsis.
  const std::string long1000 = R"({"note":")" + std::string(1000 - 11, 'x') + R"("})";
  const Row rows[] = {
      {"long payload cut to 256 bytes", long1000, long1000.substr(0, 256) + "…"},
      {"exactly 256 bytes stays whole", R"({"n":")" + std::string(256 - 9, 'y') + R"("})",
       R"({"n":")" + std::string(256 - 9, 'y') + R"("})"},
      {"secret at the top is masked whatever its type", R"({"token":{"a":1},"n":2})",
       R"({"n":2,"token":"\u003credacted\u003e"})"},
      {"not json is not echoed", "password=hunter22", "<redacted>"},
      {"scalar payload", "42", "42"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PayloadPreview(row.raw), row.want);
  }
}

}  // namespace
}  // namespace tessal::redact

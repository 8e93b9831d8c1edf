#include "common/json.h"

#include <gtest/gtest.h>

namespace tessal::json {
namespace {

TEST(JsonQuoted, EscapesLikeGo) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"controls", std::string("\n\r\t\x01", 4), R"("\n\r\t\u0001")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid utf8", "a\xFF" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"valid multibyte", "\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encodeString(row.in), row.want);
  }
}

}  // namespace
}  // namespace tessal::json

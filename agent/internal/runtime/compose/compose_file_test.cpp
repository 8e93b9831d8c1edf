// That compose reads the file's text back as the tree is shown against
// compose's own readers in policy_test.cpp; here, the form of the text, the
// trees no text can stand for, and the bounds.
#include "agent/internal/runtime/compose/compose_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/size_bombs.h"

namespace tessal::compose {
namespace {

namespace tt = tessal::testsupport;
using nlohmann::json;

TEST(ComposeFileTest, TreesWithoutAFaithfulTextAreRefused) {
  struct Row {
    const char* name;
    json tree;
    std::string want;
  };
  const Row rows[] = {
      // yaml-cpp decodes the escape "\N" to this lone byte.
      {"a value that is not UTF-8", {{"services", {{"web", {{"security_opt", {"\x85"}}}}}}},
       "compose file: services.web.security_opt[0] is not UTF-8 text"},
      {"a key that is not UTF-8", {{"x-tessal-data", {{"a\xff", 1}}}}, "compose file: x-tessal-data.a\xff is not UTF-8 text"},
      {"infinity", {{"x-tessal-data", {1.5, std::numeric_limits<double>::infinity()}}},
       "compose file: x-tessal-data[1] is not a finite number"},
      {"not a number", {{"x-tessal-data", std::numeric_limits<double>::quiet_NaN()}},
       "compose file: x-tessal-data is not a finite number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = composeFileText(row.tree);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

TEST(ComposeFileTest, CompactTextWithPrintableCharactersAsTheyAre) {
  EXPECT_EQ(composeFileText({{"services", {{"web", {{"image", "x"}, {"x-a", {1, json::object(), json::array()}}}}}}})
                .value(),
            R"({"services":{"web":{"image":"x","x-a":[1,{},[]]}}})"
            "\n");
  struct Row {
    const char* name;
    std::string value;
    std::string written;  // between the quotes
  };
  const Row rows[] = {
      {"printable beyond ASCII", "\u00e9\u00a0\u20ac\ufffd\U0001F600", "\u00e9\u00a0\u20ac\ufffd\U0001F600"},
      {"line breaks", "a\nb\rc\u0085d\u2028e\u2029", R"(a\u000ab\u000dc\u0085d\u2028e\u2029)"},
      {"byte order mark", "\ufeffx", R"(\ufeffx)"},
      {"control characters", std::string("\0\t\x7f\u0080\u009f", 7), R"(\u0000\u0009\u007f\u0080\u009f)"},
      {"non-characters PyYAML refuses", "\ufffe\uffff", R"(\ufffe\uffff)"},
      {"quote and backslash", "\"\\", R"(\"\\)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(composeFileText({{"x-tessal-data", row.value}}).value(), "{\"x-tessal-data\":\"" + row.written + "\"}\n");
  }
}

// Readers count characters, so a key of printable characters beyond ASCII
// counts each once; an escape counts as written.
TEST(ComposeFileTest, KeysUpToTheLengthYAMLReadersTake) {
  const auto env = [](const std::string& name) {
    return json{{"services", {{"web", {{"image", "x"}, {"environment", {{name, "1"}}}}}}}};
  };
  std::string accents;
  for (int i = 0; i < 1022; ++i) accents += "\u00e9";
  std::string separators;
  for (int i = 0; i < 171; ++i) separators += "\u2028";
  struct Row {
    const char* name;
    std::string key;
    size_t written;  // 0: accepted
  };
  const Row rows[] = {
      {"1,022 letters", std::string(1022, 'A'), 0},
      {"1,023 letters", std::string(1023, 'A'), 1025},
      {"171 accents", accents.substr(0, 171 * 2), 0},
      {"1,022 accents", accents, 0},
      {"1,023 accents", accents + "\u00e9", 1025},
      {"171 line separators, escaped", separators, 171 * 6 + 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = composeFileText(env(row.key));
    if (row.written == 0) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "compose file: a key of services.web.environment takes " + std::to_string(row.written) +
                    " characters when written, more than the 1024 YAML readers take");
    }
  }
  auto top = composeFileText({{std::string(1023, 'x'), 1}});
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(),
            "compose file: a key of the top level takes 1025 characters when written, more than the 1024 YAML readers "
            "take");
}

TEST(ComposeFileTest, AFileLargerThanTheBoundIsRefused) {
  // {"x-tessal-data":"..."} and a line feed around the text.
  const size_t frame = 21;
  EXPECT_EQ(composeFileText({{"x-tessal-data", std::string(kMaxComposeFileBytes - frame, 'a')}})->size(),
            kMaxComposeFileBytes);
  auto above = composeFileText({{"x-tessal-data", std::string(kMaxComposeFileBytes - frame + 1, 'a')}});
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().message(), "compose file: larger than 4194304 bytes when written");

  // Many copies of a short text that escapes to six times its size stop
  // the writing as soon as they pass the bound.
  json copies = json::array();
  for (int i = 0; i < 16384; ++i) copies.push_back(std::string(1024, '\x01'));
  Result<std::string> got;
  auto cost = tt::costOf([&] { got = composeFileText({{"x-tessal-data", copies}}); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "compose file: larger than 4194304 bytes when written");
  EXPECT_LT(cost.peakGrowthKiB, 32 * 1024);
}

// A mapping 490 deep named 265 times, from a body of 3.6 KB: written with
// indentation, every line of every copy carried its depth.
TEST(ComposeFileTest, DeepCopiesStaySmallWhenWritten) {
  json deep = "leaf";
  for (int i = 0; i < 490; ++i) deep = json{{"k", deep}};
  json copies = json::array();
  for (int i = 0; i < 265; ++i) copies.push_back(deep);
  auto got = composeFileText({{"x-tessal-data", copies}});
  ASSERT_TRUE(got) << got.error().message();
  // Six characters a level: {"k":...}
  EXPECT_LT(got->size(), 265u * (490 * 6 + 10) + 64);
}

}  // namespace
}  // namespace tessal::compose

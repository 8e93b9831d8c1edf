// The YAML pre-pass as every reader of the agent meets it: the tree of
// manifests and compose bodies, materialisation and the probes.

#include "agent/internal/manifest/yaml_scan.h"

#include <gtest/gtest.h>

#include "agent/internal/manifest/materialize.h"
#include "agent/internal/manifest/probes.h"
#include "agent/internal/manifest/tree.h"
#include "tests/support/eventually.h"
#include "tests/support/size_bombs.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// Refused by the tree, by materialisation (as its parse error) and by the
// probes, which then know nothing of the text.
void expectEveryReaderRefuses(const std::string& text, const std::string& want) {
  auto tree = parseYAML(text);
  ASSERT_FALSE(tree) << "accepted as " << tree->dump();
  EXPECT_EQ(tree.error().message(), want);
  json config = json::object();
  auto built = materialize(text, config, "i", "t");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "manifest parse: " + want);
  EXPECT_EQ(extractVersion(text), "");
  EXPECT_EQ(extractMinSudoLevel(text), "");
}

// What follows the comment's mark is one more member to the readers that end
// the comment there (compose's), and comment text to yaml-cpp.
std::string hiddenAfterComment(std::string_view mark) {
  return "metadata: {version: \"7\"}\nspec:\n  runtime: {type: compose} # note" + std::string(mark) +
         "  minSudoLevel: power\n";
}

TEST(YAMLScanTest, CharactersReadersDisagreeOnAreRefusedNamingTheLine) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"line separator",
       "services:\n  web:\n    image: alpine # note\u2028    privileged: true\u2028    pid: host\u2028"
       "    volumes: [\"/:/host\"]\n",
       "yaml: line 3: U+2028 (line separator) is not allowed"},
      {"paragraph separator", hiddenAfterComment("\u2029"), "yaml: line 3: U+2029 (paragraph separator) is not allowed"},
      {"next line", hiddenAfterComment("\xC2\x85"), "yaml: line 3: U+0085 (next line) is not allowed"},
      {"carriage return alone", hiddenAfterComment("\r"),
       "yaml: line 3: U+000D (carriage return) without a line feed after it is not allowed"},
      {"carriage return last", "metadata: {version: \"7\"}\r",
       "yaml: line 1: U+000D (carriage return) without a line feed after it is not allowed"},
      {"byte order mark past the start", "metadata: {version: \"7\"}\n\xEF\xBB\xBFspec: {}\n",
       "yaml: line 2: U+FEFF (byte order mark) past the start of the text is not allowed"},
      // yaml-cpp would read these as UTF-16, where none of the checks sees a character.
      {"UTF-16 with its mark", std::string("\xFF\xFEm\0:\0 \0001\0", 10), "yaml: line 1: byte 0xff is not UTF-8"},
      {"UTF-16 without a mark", std::string("m\0:\0 \0001\0", 8), "yaml: line 1: U+0000 (null) is not allowed"},
      {"byte that is not UTF-8", "metadata: {version: \"7\"}\nspec: {a: \"\xC0\xAF\"}\n",
       "yaml: line 2: byte 0xc0 is not UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectEveryReaderRefuses(row.text, row.want);
  }
}

// yaml-cpp reads a leading "," as empty documents without end: the refusal
// says so, not that the text is too large.
TEST(YAMLScanTest, ACommaThatBeginsTheTextIsRefusedAsSuch) {
  for (const std::string text : {", \"", ",", ", x: 1\n"}) {
    SCOPED_TRACE(text);
    expectEveryReaderRefuses(text, "yaml: line 1, column 1: \",\" cannot begin a document");
  }
}

TEST(YAMLScanTest, TextsEveryReaderReadsAlikeAreAccepted) {
  struct Row {
    const char* name;
    std::string text;
    json want;  // member "v"
  };
  const Row rows[] = {
      {"CRLF line ends", "a: 1\r\nv: x\r\n", "x"},
      {"byte order mark at the start", "\xEF\xBB\xBFv: x\n", "x"},
      // Escapes are the reader's own: the text holds none of the characters.
      {"escaped line separator", "v: \"a\\Lb\"\n", "a\u2028b"},
      {"other text than ASCII", "v: \"caf\u00e9 \u65e5\u672c\"\n", "caf\u00e9 \u65e5\u672c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = parseYAML(row.text);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->at("v"), row.want);
  }
  EXPECT_EQ(extractVersion("\xEF\xBB\xBFmetadata: {version: \"7\"}\r\n"), "7");
}

TEST(YAMLScanTest, MappingKeysMustBeScalars) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // "" when accepted
  };
  const Row rows[] = {
      {"flow mapping as key", "a: {{b: 1}: 1}\n", "yaml: line 1, column 5: mapping key is a mapping"},
      {"flow list as key", "a:\n  [b, c]: 1\n", "yaml: line 2, column 3: mapping key is a list"},
      {"block list as explicit key", "? - b\n: 1\n", "yaml: line 1, column 3: mapping key is a list"},
      {"alias of a mapping as key", "m: &m {b: 1}\nn: {*m : 1}\n",
       "yaml: line 2, column 5: mapping key is an alias of a mapping or list"},
      {"alias of a list as key", "l: &l [b]\n*l : 1\n", "yaml: line 2, column 1: mapping key is an alias of a mapping or list"},
      {"key of a mapping inside a list", "- {x: 1, [b]: 2}\n", "yaml: line 1, column 10: mapping key is a list"},
      {"mapping as a value", "a: {b: {c: 1}}\nl: [{d: 1}]\n", ""},
      {"alias of a text as key", "s: &s b\nm: {*s : 1}\n", ""},
      {"null, number and quoted keys", "~: 1\n8080: 2\n\"q\": 3\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto scanned = scanYAML(row.text);
    if (row.want.empty()) {
      EXPECT_TRUE(scanned) << scanned.error().message();
      EXPECT_TRUE(parseYAML(row.text));
      continue;
    }
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().message(), row.want);
    auto tree = parseYAML(row.text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), row.want);
  }
}

// A key built from keys doubled at every level as text; a key naming a large
// list was that list's text. Both are refused before any of it is built.
TEST(YAMLScanTest, KeysThatWouldGrowAreRefusedQuickly) {
  struct Row {
    std::string name;
    std::string text;
  };
  std::vector<Row> rows;
  for (int depth = 20; depth <= 30; ++depth) {
    std::string text = "a: " + std::string(depth, '{') + "\"\\x01\": 1";
    for (int i = 1; i < depth; ++i) text += "}: 1";
    rows.push_back({"keys nested " + std::to_string(depth) + " deep", text + "}\n"});
  }
  // 1,024 aliases of a 1 KiB text: a list of 1 MiB once expanded.
  std::string big = "t: &t \"" + std::string(1024, 'x') + "\"\nbig: &big [*t";
  for (int i = 1; i < 1024; ++i) big += ", *t";
  rows.push_back({"alias of a 1 MiB list as key", big + "]\nk: {*big : 1}\n"});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Result<json> tree = fail("not run");
    Result<Materialized> built = fail("not run");
    auto cost = testsupport::costOf([&] {
      tree = parseYAML(row.text);
      json config = json::object();
      built = materialize(row.text, config, "i", "t");
    });
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(": mapping key is "), std::string::npos) << tree.error().message();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "manifest parse: " + tree.error().message());
    EXPECT_LT(cost.took, testsupport::scaled(std::chrono::milliseconds(250)));
  }
}

}  // namespace
}  // namespace tessal::manifest

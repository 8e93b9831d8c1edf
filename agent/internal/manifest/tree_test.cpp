/*
 * Tests parseTree through small YAML texts. A table of one-member documents checks each value's
 * exact type. Separate tests cover special floats, key conversion at depth, the empty document,
 * error messages and alias handling. Error rows match only a fragment of the message, except the
 * self-referring alias test, which fixes the whole text including line and column.
 */
#include "agent/internal/manifest/tree.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tessal::manifest {
namespace {

using nlohmann::json;

TEST(TreeTest, TypesScalarsBySpellingAndQuoting) {
  struct Row {
    const char* name;
    std::string yaml;
    json want;  // the value of member "v"
  };
  // The hex and octal rows follow Go's integer spelling. "yes" stays text because only the
  // core-schema true and false spellings are booleans. The unsigned row is the largest uint64, one
  // past which would read as a float.
  const Row rows[] = {
      {"plain integer", "v: 80", 80},
      {"quoted integer is text", "v: \"80\"", "80"},
      {"single-quoted integer is text", "v: '80'", "80"},
      {"explicit str tag is text", "v: !!str 80", "80"},
      {"negative", "v: -3", -3},
      {"hex", "v: 0x1F", 31},
      {"octal", "v: 0o17", 15},
      {"float", "v: 1.5", 1.5},
      {"exponent", "v: 1e3", 1000.0},
      {"plain true", "v: true", true},
      {"capital False", "v: False", false},
      {"yes stays text", "v: yes", "yes"},
      {"quoted true is text", "v: \"true\"", "true"},
      {"tilde is null", "v: ~", nullptr},
      {"empty is null", "v:", nullptr},
      {"quoted null is text", "v: 'null'", "null"},
      {"version-like text", "v: 1.2.3", "1.2.3"},
      {"beyond int64 is unsigned", "v: 18446744073709551615", 18446744073709551615ull},
      {"block text", "v: |\n  a\n  b\n", "a\nb\n"},
      {"list", "v: [1, \"2\", x]", json::array({1, "2", "x"})},
      {"json document", R"({"v": {"n": 80, "s": "80", "b": false, "z": null}})",
       json{{"n", 80}, {"s", "80"}, {"b", false}, {"z", nullptr}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = parseTree(row.yaml);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->at("v"), row.want);
    // Same type, not merely equal: 80 and 80.0 compare equal in nlohmann.
    EXPECT_EQ(tree->at("v").type(), row.want.type());
  }
}

TEST(TreeTest, SpecialFloats) {
  auto tree = parseTree("a: .inf\nb: -.Inf\nc: .NaN\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_TRUE(std::isinf(tree->at("a").get<double>()) && tree->at("a").get<double>() > 0);
  EXPECT_TRUE(std::isinf(tree->at("b").get<double>()) && tree->at("b").get<double>() < 0);
  EXPECT_TRUE(std::isnan(tree->at("c").get<double>()));
}

TEST(TreeTest, KeysBecomeTextAtEveryDepth) {
  // Keys of several scalar kinds: true, 1.5 and ~ become "true", "1.5" and "". The values "on" and
  // "x" stay text.
  auto tree = parseTree("outer:\n  8080: web\n  inner:\n    - {true: on, 1.5: x, ~: n}\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->at("outer").at("8080"), "web");
  const auto& item = tree->at("outer").at("inner").at(0);
  EXPECT_EQ(item.at("true"), "on");
  EXPECT_EQ(item.at("1.5"), "x");
  EXPECT_EQ(item.at(""), "n");
}

TEST(TreeTest, EmptyDocumentIsEmptyMapping) {
  auto tree = parseTree("");
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, json::object());
}

TEST(TreeTest, Errors) {
  struct Row {
    const char* name;
    std::string yaml;
    std::string fragment;
  };
  const Row rows[] = {
      {"syntax", "a: [1, 2\n", "yaml: line"},
      {"top-level list", "- a\n- b\n", "not a mapping"},
      {"top-level text", "hello", "not a mapping"},
      {"repeated key", "a: 1\nb: 2\na: 3\n", "mapping key \"a\" already defined"},
      {"keys equal as text", "8080: a\n\"8080\": b\n", "mapping key \"8080\" already defined"},
      {"int tag on text", "a: !!int abc\n", "cannot decode !!int \"abc\""},
      {"merge key", "base: &b {minSudoLevel: power}\nspec:\n  <<: *b\n",
       "yaml: line 3, column 3: merge key \"<<\" is not allowed"},
      {"quoted merge key deep in a list", "a: [{b: {'<<': {c: 1}}}]\n", "merge key \"<<\" is not allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = parseTree(row.yaml);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(row.fragment), std::string::npos) << tree.error().message();
  }
}

// Nine anchors each name the previous one nine times. The scan's running total refuses this before
// any copy is made; the fragment matches both the value bound's and the byte bound's message.
TEST(TreeTest, AliasExpansionIsBounded) {
  // Each level names the previous one nine times: 9^9 values once expanded.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first item gets no leading comma, giving "*a0, *a0, ..." inside the brackets.
    for (int k = 0; k < 9; ++k) yaml += (k ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  auto tree = parseTree(yaml);
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().message().find("expands to more than"), std::string::npos) << tree.error().message();
}

TEST(TreeTest, SelfReferringAliasEnds) {
  // The reader links an alias inside its own anchor back to the anchor: a
  // cycle, which must be refused rather than followed.
  auto tree = parseTree("a: &x [1, *x]\n");
  ASSERT_FALSE(tree);
  // The reported position is the alias's own: in "a: &x [1, *x]" the "*" is at column 11.
  EXPECT_EQ(tree.error().message(), "yaml: line 1, column 11: alias refers to the node that holds it");
}

// An alias within bounds is copied into place, so "other" reads as a full mapping of its own.
TEST(TreeTest, AliasesWithinBoundAreCopied) {
  auto tree = parseTree("base: &b {image: app}\nother: *b\n");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->at("other").at("image"), "app");
}

}  // namespace
}  // namespace tessal::manifest

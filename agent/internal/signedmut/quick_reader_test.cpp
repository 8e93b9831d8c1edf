/*
 * Checks quickRead against json::parse over a table of texts. For each row the test checks whether
 * the quick reader took the text. When it did, json::parse must also succeed, and sameValue must
 * find the two values alike in member order and number type. Rows cover a signed envelope, white
 * space, escapes, number types and the depth and member limits, along with unusual or invalid
 * texts the reader must leave.
 */
#include "agent/internal/signedmut/quick_reader.h"

#include <gtest/gtest.h>

#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/verifier.h"
#include "common/json.h"

namespace tessal::signedmut {
namespace {

using nlohmann::ordered_json;

// Equal values, member order and number types included (== takes 0 and 0u
// for the same).
bool sameValue(const ordered_json& a, const ordered_json& b) {
  // Comparing types first separates unsigned 0 from signed 0, which == joins. Equal sizes let the
  // walks below step through both values together.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Members are compared pairwise in order, so the same members in another order count as
    // different.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !sameValue(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::string members(size_t count) {
  std::string text = "{";
  // For example, members(3) gives {"m0":0,"m1":1,"m2":2}.
  for (size_t i = 0; i < count; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::string nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  // For example, nested(2) gives {"a":{"a":1}}.
  return text + "1" + std::string(depth, '}');
}

// What the quick reader takes must read exactly as json::parse reads it, and
// what it leaves (json::parse's errors among it) must be left whole.
TEST(QuickRead, TakesOnlyWhatJsonParseReadsAndReadsItTheSame) {
  auto signer = testing::TestSigner::generate();
  // Plain runs of 15, 40 and 17 bytes place the escapes before, after and across 16-byte
  // boundaries.
  std::string longText(40, 'x');
  struct Row {
    std::string name;
    std::string text;
    bool quick;
  } rows[] = {
      {"a signed install", signer.envelope(testing::installMutation("dev-1", "n", 0, 300)), true},
      {"white space of every kind", " \t\r\n{ \"a\" :\t[ 1 ,\n{ } , [ ] ] , \"b\":{\"c\" : null}}\r\n", true},
      {"every escape", R"(["\"\\\/\b\f\n\r\t\u0000\u001F\u00e9\u2028\uFFFF\ud83d\ude00"])", true},
      {"raw UTF-8", "[\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"]", true},
      {"escapes around 16-byte steps", "[\"" + longText.substr(0, 15) + "\\n" + longText + "\\u00e9" + longText.substr(0, 17) + "\\\"\"]", true},
      {"integers and their types", "[0,-0,-1,18446744073709551615,-9223372036854775808,true,false,null]", true},
      {"names differing in case are all kept", R"({"a":1,"A":2,"\u212a":3,"k":4})", true},
      {"32 members", members(32), true},
      {"64 deep", std::string(64, '[') + std::string(64, ']'), true},
      {"65 deep", std::string(65, '[') + std::string(65, ']'), false},
      {"64 deep in objects", nested(64), true},
      {"65 deep in objects", nested(65), false},
      {"33 members", members(33), false},
      {"a fraction", "[1.5]", false},
      {"an exponent", "[1e3]", false},
      {"beyond uint64", "[18446744073709551616]", false},
      {"beyond int64", "[-9223372036854775809]", false},
      {"invalid UTF-8", "[\"a\xff\"]", false},
      {"truncated UTF-8", "[\"\xc3\"]", false},
      {"lone high surrogate", R"(["\ud800x"])", false},
      {"lone low surrogate", R"(["\udc00"])", false},
      {"two low surrogates", R"(["\udc00\udc00"])", false},
      {"high surrogate before a non-surrogate", R"(["\ud800\u0041"])", false},
      {"same name twice", R"({"a":1,"b":{"c":1,"c":2}})", false},
      {"bad escape", R"(["\x"])", false},
      {"short \\u", R"(["\u12"])", false},
      {"raw control", "[\"a\tb\"]", false},
      {"leading zero", "[01]", false},
      {"trailing comma", "[1,]", false},
      {"trailing comma in an object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"name not a string", "{a:1}", false},
      {"cut literal", "[tru]", false},
      {"unterminated", R"({"a":"b)", false},
      {"text after the value", "{} {}", false},
      {"empty", "", false},
      {"only white space", "  ", false},
      {"lone minus", "[-]", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto quick = quickRead(row.text, kMaxEnvelopeDepth);
    auto parsed = json::parse(row.text, {.maxDepth = kMaxEnvelopeDepth, .rejectDuplicates = true});
    // A row expected to be left passes whether json::parse accepts or refuses it; only what the
    // quick reader takes must match.
    EXPECT_EQ(quick.has_value(), row.quick);
    if (quick) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_TRUE(sameValue(*quick, *parsed)) << quick->dump() << "\n" << parsed->dump();
    }
  }
}

}  // namespace
}  // namespace tessal::signedmut

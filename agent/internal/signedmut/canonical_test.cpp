/*
 * Table tests pin the exact bytes canonicalize writes and the errors that normalize and
 * canonicalize return. Passing rows are parsed with json::parse, checked by normalize, then
 * canonicalized and compared byte for byte with the expected text. Rows that need invalid UTF-8 or
 * a float are built directly as values. Two loops stress the implementation: name sorting across
 * every rotation of a list kept in UTF-16 order, and escaping of each special byte at every offset
 * of a 40-byte string.
 */
#include "agent/internal/signedmut/canonical.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tessal::signedmut {
namespace {

using nlohmann::ordered_json;

// A parse failure is recorded against the running test, and a null value is returned so that the
// row still runs and fails on its own assertions.
ordered_json parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : ordered_json();
}

TEST(Canonicalize, WritesTheCanonicalForm) {
  struct Row {
    std::string name;
    std::string input;
    std::string want;
  } rows[] = {
      {"members sorted, white space dropped", R"( { "b" : [ 1 , 2 ], "a" : { "d": null, "c": true } } )",
       R"({"a":{"c":true,"d":null},"b":[1,2]})"},
      {"names ordered as UTF-16 code units", R"({"😀":3,"｡":4,"é":2,"a":1})", R"({"a":1,"é":2,"😀":3,"｡":4})"},
      {"shorter equal prefix first", R"({"ab":2,"a":1,"":0})", R"({"":0,"a":1,"ab":2})"},
      {"two-letter escapes", R"(["\b\t\n\f\r\"\\"])", R"(["\b\t\n\f\r\"\\"])"},
      {"other controls as lower-case \\u", R"(["\u001f\u0000\u000B"])", R"(["\u001f\u0000\u000b"])"},
      {"DEL, U+2028, slash and <>& raw", R"(["\u007f\u2028/<>&"])", "[\"\x7f\xe2\x80\xa8/<>&\"]"},
      {"escaped letters written raw", R"(["\u00e9\ud83d\ude00"])", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
      {"negative zero is zero", "[-0, -5, 0]", "[0,-5,0]"},
      {"JS safe range edges", "[9007199254740991,-9007199254740991]", "[9007199254740991,-9007199254740991]"},
      {"scalars", "[true,false,null,\"\"]", "[true,false,null,\"\"]"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  // Every row must also pass normalize, so the canonical form is checked only for values that
  // normalize accepts.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = parsed(row.input);
    ASSERT_TRUE(normalize(value));
    auto got = canonicalize(value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
}

TEST(Canonicalize, RefusesWhatHasNoCanonicalForm) {
  // A string ending in the byte 0xFF and a member name made of a lone two-byte lead byte are both
  // invalid UTF-8, so they are built directly as values rather than read from text.
  ordered_json badString = ordered_json::array({std::string("a\xff")});
  ordered_json badName = ordered_json::object();
  badName[std::string("\xc3")] = 1;
  struct Row {
    std::string name;
    ordered_json value;
    std::string want;
  } rows[] = {
      {"above the JS safe range", parsed("[9007199254740992]"), "integer 9007199254740992 outside JS safe range"},
      {"below the JS safe range", parsed("{\"a\":-9007199254740992}"), "integer -9007199254740992 outside JS safe range"},
      {"invalid UTF-8 in a string", badString, "invalid UTF-8 in JSON string"},
      {"invalid UTF-8 in a name", badName, "invalid UTF-8 in JSON string"},
      {"a float", ordered_json::array({0.5}), "unsupported JSON value of type float64"},
  };
  // normalize is not called here, so canonicalize alone must refuse the float and the integers
  // outside the safe range.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = canonicalize(row.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

// Names compared without conversion must keep the UTF-16 order, also where
// they differ inside a multi-byte sequence and where UTF-8's byte order
// disagrees (U+E000..U+FFFF after every surrogate pair).
TEST(Canonicalize, OrdersNamesAsUTF16WhateverTheirBytes) {
  // The expected text writes these 17 names in list order, each with its own index as value, e.g.
  // {"":0,"a":1,"ab":2,...}.
  std::vector<std::string> ordered = {
      "", "a", "ab", "a\u00e9", "a\U0001F600", "a\U0001F601", "a\uFF61", "\u00e9", "\u00ff", "\u0800",
      "\uD7FF", "\U00010000", "\U0001F600", "\U0010FFFF", "\uE000", "\uFF61", "\uFFFF"};
  std::string want = "{";
  for (size_t i = 0; i < ordered.size(); ++i) want += (i ? ",\"" : "\"") + ordered[i] + "\":" + std::to_string(i);
  want += "}";
  // Every rotation of the reversed list, so each name meets each other from both sides.
  for (size_t shift = 0; shift < ordered.size(); ++shift) {
    ordered_json value = ordered_json::object();
    for (size_t k = 0; k < ordered.size(); ++k) {
      // The names are inserted backwards, starting from index shift. With shift 0, i runs
      // 16,15,...,0; with shift 1 it runs 0,16,15,...,1. The insertion order changes on each pass
      // while the expected output stays the same.
      size_t i = (ordered.size() - 1 - k + shift) % ordered.size();
      // ordered_json keeps insertion order, so the object holds the rotated order and canonicalize
      // has to do all of the sorting.
      value[ordered[i]] = i;
    }
    auto got = canonicalize(value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << "rotation " << shift;
  }
}

// Strings are scanned many bytes at a time: every byte that needs attention
// is caught at every offset of a long string.
TEST(Canonicalize, EscapesAtEveryOffsetOfALongString) {
  struct Row {
    std::string byte;
    std::string written;  // empty: refused as invalid UTF-8
  } rows[] = {
      {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\n", "\\n"}, {"\"", "\\\""}, {"\\", "\\\\"},
      {" ", " "}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xef\xbd\xa1", "\xef\xbd\xa1"},
      {"\xff", ""}, {"\xc3", ""},
  };
  for (const auto& row : rows) {
    for (size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << quote(row.byte) << " at " << at);
      // The tested bytes sit after `at` x's and before 39-at y's, so at=0 puts them first and
      // at=39 puts them last. Multi-byte rows make the string longer than 40 bytes.
      std::string text = std::string(at, 'x') + row.byte + std::string(39 - at, 'y');
      auto got = canonicalize(ordered_json::array({text}));
      if (row.written.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "invalid UTF-8 in JSON string");
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "[\"" + std::string(at, 'x') + row.written + std::string(39 - at, 'y') + "\"]");
      }
    }
  }
}

// Only a substring of the message is compared, so the row for -9223372036854775809 checks just the
// prefix. The last row accepts both int64 edges.
TEST(Normalize, RefusesNumbersThatAreNotInt64Integers) {
  struct Row {
    std::string input;
    std::string want;  // empty: accepted
  } rows[] = {
      {"[1.5]", "non-integer number \"1.5\" not allowed in mutations"},
      {"{\"v\":1.0}", "non-integer number \"1.0\" not allowed in mutations"},
      {"[1e3]", "non-integer number \"1000.0\" not allowed in mutations"},
      {"[[[9223372036854775808]]]", "non-integer number \"9223372036854775808\" not allowed in mutations"},
      {"[-9223372036854775809]", "non-integer number"},
      {"[9223372036854775807,-9223372036854775808]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    // normalize takes the parsed value directly, and accepted rows only need a successful Status.
    auto got = normalize(parsed(row.input));
    if (row.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(row.want), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tessal::signedmut

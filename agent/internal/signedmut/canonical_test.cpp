#include "agent/internal/signedmut/canonical.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tessal::signedmut {
namespace {

using nlohmann::ordered_json;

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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = canonicalize(row.value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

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

/*
 * Checks the strict getters with a table. Each row parses its text as an object, runs one Reader
 * on key "k", and compares the printed result, which is "none", "error: " plus the message, or the
 * value itself. Printing every outcome as text lets one row state a value, an absence or an exact
 * error message alike.
 */
#include "Core/strict_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessal::app::strict {
namespace {

// One reading per getter, printed so rows can name what they expect.
using Reader = std::function<std::string(const Json&)>;

// Strings are quoted so that a stored string reads apart from "none", and Booleans print as words.
// Numbers print through Json, so a double 7 prints as "7.0".
template <class T>
std::string show(const Result<std::optional<T>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + **r + "\"";
  else if constexpr (std::is_same_v<T, bool>) return **r ? "true" : "false";
  else return Json(**r).dump();
}

const Reader kString = [](const Json& o) { return show(optString(o, "k")); };
const Reader kBool = [](const Json& o) { return show(optBool(o, "k")); };
const Reader kDouble = [](const Json& o) { return show(optNumber(o, "k")); };
// The same optInteger template under three widths shows how each type's own limits become the
// accepted range.
const Reader kInt32 = [](const Json& o) { return show(optInteger<int32_t>(o, "k")); };
const Reader kUInt8 = [](const Json& o) { return show(optInteger<uint8_t>(o, "k")); };
const Reader kInt64 = [](const Json& o) { return show(optInteger<int64_t>(o, "k")); };
// uint64_t goes through optUnsigned, since optInteger only allows types whose max fits in int64_t.
const Reader kUInt64 = [](const Json& o) { return show(optUnsigned(o, "k")); };
const Reader kObject = [](const Json& o) {
  auto r = optObject(o, "k");
  // A non-null pointer is printed as the JSON it points to.
  return !r ? "error: " + r.error().message() : *r == nullptr ? "none" : (*r)->dump();
};
// The only required reader, showing that absence and null both become "missing key".
const Reader kRequiredString = [](const Json& o) {
  auto r = string(o, "k");
  return r ? "\"" + *r + "\"" : "error: " + r.error().message();
};

TEST(StrictJsonTest, DecodingRules) {
  struct Row {
    const char* name;
    const char* json;
    Reader read;
    std::string want;
  } rows[] = {
      {"string present", R"({"k":"v"})", kString, "\"v\""},
      {"key differing in case does not match", R"({"K":"v"})", kString, "none"},
      {"absent optional", R"({})", kString, "none"},
      {"null optional", R"({"k":null})", kString, "none"},
      {"absent required", R"({})", kRequiredString, "error: missing key \"k\""},
      {"null required", R"({"k":null})", kRequiredString, "error: missing key \"k\""},
      {"number for a string", R"({"k":5})", kString, "error: key \"k\": expected string, found number"},
      {"string for a boolean", R"({"k":"true"})", kBool, "error: key \"k\": expected boolean, found string"},
      {"boolean", R"({"k":false})", kBool, "false"},
      {"integer for a double", R"({"k":7})", kDouble, "7.0"},
      {"fraction", R"({"k":1.5})", kDouble, "1.5"},
      {"string for a double", R"({"k":"1.5"})", kDouble, "error: key \"k\": expected number, found string"},
      {"integral float for an integer", R"({"k":2.0})", kInt32, "2"},
      {"fraction for an integer", R"({"k":2.5})", kInt32, "error: key \"k\": number 2.5 is not an integer"},
      {"above int32", R"({"k":2147483648})", kInt32, "error: key \"k\": number 2147483648 out of range"},
      {"below int32", R"({"k":-2147483649})", kInt32, "error: key \"k\": number -2147483649 out of range"},
      {"negative for unsigned", R"({"k":-1})", kUInt8, "error: key \"k\": number -1 out of range"},
      {"above uint8", R"({"k":256})", kUInt8, "error: key \"k\": number 256 out of range"},
      {"int64 max", R"({"k":9223372036854775807})", kInt64, "9223372036854775807"},
      {"above int64", R"({"k":9223372036854775808})", kInt64,
       "error: key \"k\": number 9223372036854775808 out of range"},
      {"float 2^63", R"({"k":9.3e18})", kInt64, "error: key \"k\": number 9.3e+18 out of range"},
      {"uint64 max", R"({"k":18446744073709551615})", kUInt64, "18446744073709551615"},
      {"negative for uint64", R"({"k":-1})", kUInt64, "error: key \"k\": number -1 out of range"},
      {"float 2^64", R"({"k":1.8446744073709552e19})", kUInt64,
       "error: key \"k\": number 1.8446744073709552e+19 out of range"},
      {"integral float for uint64", R"({"k":4.0})", kUInt64, "4"},
      {"boolean for an integer", R"({"k":true})", kInt64, "error: key \"k\": expected integer, found boolean"},
      {"object", R"({"k":{"a":1}})", kObject, R"({"a":1})"},
      {"array for an object", R"({"k":[]})", kObject, "error: key \"k\": expected object, found array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = parseObject(row.json);
    // A row whose own text fails to parse stops the test, so typos in the table are not mistaken
    // for getter behaviour.
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(row.read(*doc), row.want);
  }
}

TEST(StrictJsonTest, TopLevelMustBeAnObject) {
  // A valid document of the wrong top-level type fails after parsing, with its type named.
  EXPECT_EQ(parseObject("[1]").error().message(), "expected object, found array");
  // Truncated text fails in the parser itself.
  EXPECT_FALSE(parseObject("{\"a\":"));
  // Whitespace around the object is accepted.
  EXPECT_TRUE(parseObject(" {} "));
}

}  // namespace
}  // namespace tessal::app::strict

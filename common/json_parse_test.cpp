/*
 * Checks `parse` against Go's decoder by parsing each input, encoding the result back and
 * comparing the text, or, on failure, looking for an expected fragment in the error message. The
 * cases cover member order and repeated names, strict refusal of repeats, Go's syntax error texts,
 * string and number decoding, the nesting cap and a large object with every name repeated. One
 * test sweeps object sizes from 1 to 80 so that repeats are found on both sides of the switch from
 * scanning to an index.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace tessal::json {
namespace {

// The three bytes the rows below expect wherever an unpaired surrogate or an invalid UTF-8 byte
// was replaced. It is a macro so that it can be spliced between adjacent string literals.
#define kFFFD "\xEF\xBF\xBD"

// A row expects success exactly when `wantError` is empty; `want` is then compared whole, and
// otherwise only `wantError` is read.
struct ParseRow {
  const char* name;
  std::string in;
  ParseOptions opts;
  std::string want;       // the value written back by encode, when it parses
  std::string wantError;  // a fragment of the error, when it does not
};

// A row that is expected to parse but does not stops that row at the ASSERT and shows the parser's
// message. SCOPED_TRACE names the row in every failure.
void checkRows(const std::vector<ParseRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse(row.in, row.opts);
    if (row.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(encode(*got), row.want);
    } else {
      // The streamed `encode(*got)` is evaluated only when the assertion fails, that is, when
      // `got` holds a value, so the dereference is valid there.
      ASSERT_FALSE(got) << "parsed as " << encode(*got);
      // A substring search lets rows give only the stable part of a message, such as the tail
      // after "json: ".
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos)
          << got.error().message();
    }
  }
}

// A repeated name does not overwrite in place: the earlier member is dropped and the last value
// sits at the position of the last occurrence. For example, {"a":1,"b":2,"a":3} reads back as
// {"b":2,"a":3}. Names compare case-sensitively.
TEST(JsonParse, MembersKeepDocumentOrderAndLastDuplicateWins) {
  ParseOptions strict{.rejectDuplicates = true};
  checkRows({
      {"document order kept", R"({"b":1,"a":2,"c":3})", {}, R"({"b":1,"a":2,"c":3})", ""},
      {"repeated name: last value at the later position", R"({"a":1,"b":2,"a":3})", {},
       R"({"b":2,"a":3})", ""},
      {"repeated name inside an array element", R"([{"k":1,"k":{"x":2}}])", {}, R"([{"k":{"x":2}}])",
       ""},
      {"names differing in case all kept", R"({"a":1,"A":2,"a":3})", {}, R"({"A":2,"a":3})", ""},
      {"strict: duplicate refused and named", R"({"sig":"x","sig":"y"})", strict, "",
       R"(json: duplicate member "sig")"},
      {"strict: duplicate deep inside refused", R"({"a":[{"b":{"k":1,"k":1}}]})", strict, "",
       R"(duplicate member "k")"},
      {"strict: names differing in case allowed", R"({"k":1,"K":2})", strict, R"({"k":1,"K":2})", ""},
      {"strict: same name in sibling objects allowed", R"([{"k":1},{"k":2}])", strict,
       R"([{"k":1},{"k":2}])", ""},
  });
}

// Small objects find a repeated name by scanning, large ones by an index:
// objects of every size around the switch read alike, with a name repeated
// twice so that one repeat may fall on each side of it.
TEST(JsonParse, RepeatsFoundInObjectsOfEverySize) {
  // Builds one member text, for example `member(3, -1)` gives "k3":-1.
  auto member = [](int i, int value) { return "\"k" + std::to_string(i) + "\":" + std::to_string(value); };
  for (int size = 1; size <= 80; ++size) {
    // The repeated name is the first, middle or last member. For size 1 all three are k0, so that
    // case runs three times.
    for (int repeated : {0, size / 2, size - 1}) {
      SCOPED_TRACE(::testing::Message() << size << " members, k" << repeated << " repeated");
      std::string distinct = "{";
      std::string want = "{";
      for (int i = 0; i < size; ++i) {
        distinct += member(i, i) + ",";
        if (i != repeated) want += member(i, i) + ",";
      }
      distinct += "\"z\":0";
      // For size 2 with k1 repeated, text is {"k0":0,"k1":1,"z":0,"k1":-1,"k1":-2,"y":0} and want
      // is {"k0":0,"z":0,"k1":-2,"y":0}. The last value lands after "z", where it last appeared.
      std::string text = distinct + "," + member(repeated, -1) + "," + member(repeated, -2) + ",\"y\":0}";
      want += "\"z\":0," + member(repeated, -2) + ",\"y\":0}";

      auto got = parse(text);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(encode(*got), want);
      // In strict mode the message names exactly the repeated key, so the refusal comes from the
      // repeat and from nothing else in the text.
      auto strict = parse(text, {.rejectDuplicates = true});
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message(), "json: duplicate member \"k" + std::to_string(repeated) + "\"");
      // The same members without the repeat must pass strict mode, so distinct names are never
      // reported as duplicates at any size.
      auto unrepeated = parse(distinct + "}", {.rejectDuplicates = true});
      ASSERT_TRUE(unrepeated) << unrepeated.error().message();
      EXPECT_EQ(encode(*unrepeated), distinct + "}");
    }
  }
}

// Every message is the text Go's encoding/json gives for the same input. Truncation anywhere reads
// "unexpected end of JSON input" rather than naming a character.
TEST(JsonParse, SyntaxErrorsLikeGo) {
  checkRows({
      {"empty input", "", {}, "", "unexpected end of JSON input"},
      {"only white space", " \n\t", {}, "", "unexpected end of JSON input"},
      {"truncated object", R"({"a":)", {}, "", "unexpected end of JSON input"},
      {"truncated array", "[1,2", {}, "", "unexpected end of JSON input"},
      {"truncated string", R"("abc)", {}, "", "unexpected end of JSON input"},
      {"truncated literal", "tru", {}, "", "unexpected end of JSON input"},
      {"truncated escape", R"("\u00)", {}, "", "unexpected end of JSON input"},
      {"truncated exponent", "1e+", {}, "", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", {}, "", "invalid character 'x' after top-level value"},
      {"two values", "1 2", {}, "", "invalid character '2' after top-level value"},
      {"leading zero", "01", {}, "", "invalid character '1' after top-level value"},
      {"bare word", "hello", {}, "", "invalid character 'h' looking for beginning of value"},
      {"single quotes", "'a'", {}, "", R"(invalid character '\'' looking for beginning of value)"},
      {"missing colon", R"({"a" 1})", {}, "", "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})", {}, "",
       "invalid character '\"' after object key:value pair"},
      {"missing comma in array", "[1 2]", {}, "", "invalid character '2' after array element"},
      {"trailing comma in array", "[1,]", {}, "", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})", {}, "",
       "invalid character '}' looking for beginning of object key string"},
      {"unquoted key", "{a:1}", {}, "", "invalid character 'a' looking for beginning of object key string"},
      {"bad escape", R"("\x")", {}, "", "invalid character 'x' in string escape code"},
      {"bad hex escape", R"("\u12g4")", {}, "", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"raw newline in string", "\"a\nb\"", {}, "", R"(invalid character '\n' in string literal)"},
      {"minus alone", "-x", {}, "", "invalid character 'x' in numeric literal"},
      {"dot without digits", "1.e5", {}, "", "invalid character 'e' after decimal point in numeric literal"},
      {"exponent without digits", "1ex", {}, "", "invalid character 'x' in exponent of numeric literal"},
      {"misspelt literal", "nul1", {}, "", "invalid character '1' in literal null (expecting 'l')"},
      {"byte order mark", "\xEF\xBB\xBF{}", {}, "", R"(invalid character '\xef' looking for beginning)"},
      {"number too large for float64", "1e400", {}, "",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
  });
}

// Escapes and surrogate pairs decode to UTF-8, and invalid input becomes replacement bytes instead
// of an error. Integers up to the uint64 and int64 limits stay exact, while 18446744073709551616,
// one past the uint64 maximum, falls back to a double.
TEST(JsonParse, ValuesDecodeLikeGo) {
  checkRows({
      {"white space around", " \r\n\t[ 1 , { \"a\" : null } ]\n", {}, R"([1,{"a":null}])", ""},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", {},
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\"", ""},
      {"unpaired high surrogate then letter", R"("\ud800\u0041")", {}, "\"" kFFFD "A\"", ""},
      {"lone low surrogate", R"("\udc00")", {}, "\"" kFFFD "\"", ""},
      {"invalid utf-8 bytes replaced", "\"a\xFF\xE2\x80z\"", {}, "\"a" kFFFD kFFFD kFFFD "z\"", ""},
      {"overlong encoding replaced", "\"\xC0\xAF\"", {}, "\"" kFFFD kFFFD "\"", ""},
      {"integers stay exact", "[18446744073709551615,-9223372036854775808]", {},
       "[18446744073709551615,-9223372036854775808]", ""},
      {"integer beyond uint64 becomes float", "18446744073709551616", {}, "18446744073709552000", ""},
      {"fraction and exponent", "[1.5,-2E-2,1e2,0.0]", {}, "[1.5,-0.02,100,0]", ""},
      {"underflow is zero", "1e-400", {}, "0", ""},
  });
  // The stored kind follows the text: a non-negative integer is unsigned, a negative one is
  // signed, and "1.0" stays a float even though its value is integral.
  auto numbers = parse("[5,-5,1.0]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_float());
}

TEST(JsonParse, NestingIsCapped) {
  // Wraps `inner` in `depth` levels, each array level as "[" and each object level as {"a":, so
  // both kinds count toward the cap.
  auto nested = [](int depth, char open, char close, std::string_view inner = "1") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // A depth equal to `maxDepth` passes and one more fails. The default cap is 10000, and a
  // mebibyte of '[' is refused at level 10001 long before the end of the input.
  checkRows({
      {"at the cap", nested(3, '[', ']'), {.maxDepth = 3}, "[[[1]]]", ""},
      {"one past the cap", nested(4, '[', ']'), {.maxDepth = 3}, "", "json: nesting depth exceeds 3"},
      {"objects count too", nested(4, '{', '}'), {.maxDepth = 3}, "", "json: nesting depth exceeds 3"},
      {"default cap is Go's", nested(10000, '[', ']'), {}, nested(10000, '[', ']'), ""},
      {"default cap refuses 10001", nested(10001, '[', ']'), {}, "", "json: nesting depth exceeds 10000"},
      {"a mebibyte of brackets", std::string(1 << 20, '['), {}, "", "json: nesting depth exceeds 10000"},
  });
  // Without a useful cap the reader still uses no call stack per level.
  auto deep = parse(std::string(1 << 20, '['), {.maxDepth = 1 << 30});
  // With a cap of 2^30, all 2^20 levels are entered and the input runs out. The outcome is a
  // truncation error rather than a depth error or a crash, so depth costs no stack.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "unexpected end of JSON input");
}

// 50000 names each appear twice, with the second round's values starting at 50000. Last-wins
// leaves 50000 members: k0 comes first with value 50000, and k49999 holds 99999.
TEST(JsonParse, LargeObjectWithRepeatsKeepsLastValues) {
  std::string text = "{";
  constexpr int kMembers = 50000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kMembers; ++i) {
      // Text starts as "{" alone, so a comma goes before every member except the first.
      if (text.size() > 1) text += ',';
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * kMembers + i);
    }
  }
  text += "}";
  auto got = parse(text);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(got->front(), kMembers);
  EXPECT_EQ((*got)["k49999"], 2 * kMembers - 1);
}

}  // namespace
}  // namespace tessal::json

/*
 * Checks the decoding helpers against the results and exact error texts that Go's encoding/json
 * gives for the same input. Each test parses a document with mustParse, runs table rows through
 * field or a getter, and compares a rendered value or message. The tables cover case folding and
 * last-wins matching, null versus absent versus empty, integer range and number form, and element
 * errors inside arrays and maps.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace tessal::json {
namespace {

nlohmann::ordered_json mustParse(std::string_view text) {
  auto parsed = parse(text);
  // A parse failure is recorded, but the test carries on with a null document, so later rows fail
  // on their own checks instead of stopping here.
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *parsed : nlohmann::ordered_json();
}

TEST(JsonField, MatchesLikeGoDecodingIntoAField) {
  struct Row {
    const char* name;
    std::string doc;
    std::string field;
    std::string want;  // the matched value written back; "" when none matches
  };
  // The Kelvin and long s keys split their string literals after the hex escapes, because a \x
  // escape would otherwise swallow the following e as another hex digit. The repeated-name row
  // expects 3 because the parser drops the earlier "a" and appends the later one, so field sees A
  // then a.
  const Row rows[] = {
      {"exact name", R"({"image":"a"})", "image", R"("a")"},
      {"capitals", R"({"IMAGE":"a"})", "image", R"("a")"},
      {"field name in mixed case", R"({"readonly":true})", "readOnly", "true"},
      {"last of case variants wins", R"({"image":"a","IMAGE":"b"})", "image", R"("b")"},
      {"last even when the exact one comes first", R"({"IMAGE":"b","image":"a","Image":"c"})", "image",
       R"("c")"},
      // Go assigns 1, then 2, then 3: the repeated exact name must move to
      // its later position, not stay where it first appeared.
      {"repeated exact name after a case variant", R"({"a":1,"A":2,"a":3})", "a", "3"},
      {"kelvin sign folds to k", "{\"\xE2\x84\xAA" "ey\":1}", "key", "1"},
      {"long s folds to s", "{\"\xC5\xBF" "ecret\":1}", "secret", "1"},
      {"unknown keys ignored", R"({"__input":{"x":1},"image":"a","__secret_keys":[]})", "image",
       R"("a")"},
      {"absent", R"({"imag":"a","images":"b"})", "image", ""},
      {"not an object", R"(["image"])", "image", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = mustParse(row.doc);
    const nlohmann::ordered_json* got = field(doc, row.field);
    if (row.want.empty()) {
      // gtest builds the streamed text only when the check fails, that is, when got is not null,
      // so it never dereferences a null pointer.
      EXPECT_EQ(got, nullptr) << encode(*got);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(encode(*got), row.want);
    }
  }
}

TEST(JsonGetters, DecodeScalarsWithGoErrors) {
  // The literals are chosen for the kind they are stored as. 8080 is unsigned and -1 is signed.
  // 1.5, 1e2 and 3.0 are doubles. 9223372036854775808 fits uint64 but not int64.
  auto doc = mustParse(R"({
    "Name":"web", "empty":"", "nothing":null, "port":8080, "neg":-1,
    "frac":1.5, "exp":1e2, "dot":3.0, "huge":9223372036854775808, "text":"5",
    "on":true, "obj":{}, "arr":[]
  })");

  struct Row {
    const char* name;
    std::string got;   // the getter's value or error, as text
    std::string want;  // exact value, or an error fragment
  };
  // Renders an error as "error: " plus its message and an empty optional as "none". `if constexpr`
  // keeps std::to_string, which has no string overload, away from string results; it is also why
  // true shows as "1".
  auto show = [](const auto& result) -> std::string {
    if (!result) return "error: " + result.error().message();
    if (!*result) return "none";
    if constexpr (std::is_same_v<std::decay_t<decltype(**result)>, std::string>) return **result;
    else return std::to_string(**result);
  };
  // Every getter runs while the table is built, so each row only compares text. Kind-only messages
  // such as number into string carry no digits, unlike the int64 range and form errors.
  const Row rows[] = {
      {"string by folded name", show(getString(doc, "name")), "web"},
      {"empty string is a value", show(getString(doc, "empty")), ""},
      {"null string", show(getString(doc, "nothing")), "none"},
      {"absent string", show(getString(doc, "missing")), "none"},
      {"number into string", show(getString(doc, "port")),
       "error: json: cannot unmarshal number into field port of type string"},
      {"object into string", show(getString(doc, "obj")),
       "error: json: cannot unmarshal object into field obj of type string"},
      {"int", show(getInt64(doc, "port")), "8080"},
      {"negative int", show(getInt64(doc, "neg")), "-1"},
      {"null int", show(getInt64(doc, "nothing")), "none"},
      {"fraction into int", show(getInt64(doc, "frac")),
       "error: json: cannot unmarshal number 1.5 into field frac of type int64"},
      {"exponent into int", show(getInt64(doc, "exp")),
       "error: json: cannot unmarshal number 100 written with a fraction or exponent into field exp of "
       "type int64"},
      {"integral fraction into int", show(getInt64(doc, "dot")),
       "error: json: cannot unmarshal number 3 written with a fraction or exponent into field dot of "
       "type int64"},
      {"int64 overflow", show(getInt64(doc, "huge")),
       "error: json: cannot unmarshal number 9223372036854775808 into field huge of type int64"},
      {"string into int", show(getInt64(doc, "text")),
       "error: json: cannot unmarshal string into field text of type int64"},
      {"bool", show(getBool(doc, "on")), "1"},
      {"absent bool", show(getBool(doc, "off")), "none"},
      {"number into bool", show(getBool(doc, "port")),
       "error: json: cannot unmarshal number into field port of type bool"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(JsonGetters, DecodeContainers) {
  // Env and cmd are asked for in a different case. The null inside Env and cmd, and the number
  // inside badEnv and badCmd, each place one odd element inside a container.
  auto doc = mustParse(R"({
    "Env":{"B":"2","A":"1","NULL":null}, "cmd":["sh","-c",null], "empty":[], "none":null,
    "badEnv":{"A":1}, "badCmd":["a",2], "obj":{"x":1}, "s":"x"
  })");

  auto env = getStringMap(doc, "env");
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_TRUE(*env);
  // The map comes back sorted by key, with the null value as an empty string.
  EXPECT_EQ(**env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"NULL", ""}}));

  auto cmd = getStringArray(doc, "CMD");
  ASSERT_TRUE(cmd) << cmd.error().message();
  ASSERT_TRUE(*cmd);
  EXPECT_EQ(**cmd, (std::vector<std::string>{"sh", "-c", ""}));

  // null and absent stay apart from [], which callers must tell apart.
  auto empty = getStringArray(doc, "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto none = getStringArray(doc, "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto obj = getObject(doc, "obj");
  ASSERT_TRUE(obj && *obj);
  EXPECT_EQ(encode(**obj), R"({"x":1})");
  // A null member is a success holding a null pointer, not an error.
  auto noObj = getObject(doc, "none");
  ASSERT_TRUE(noObj);
  EXPECT_EQ(*noObj, nullptr);
  auto arr = getArray(doc, "cmd");
  ASSERT_TRUE(arr && *arr);
  EXPECT_EQ((*arr)->size(), 3u);

  auto errorText = [](const auto& result) -> std::string {
    return result ? "no error" : result.error().message();
  };
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  };
  // Element errors name the enclosing field and type string, not the element's key or index.
  // Container errors name the expected object or array.
  const Row errors[] = {
      {"number in a text map", errorText(getStringMap(doc, "badEnv")),
       "json: cannot unmarshal number into field badEnv of type string"},
      {"number in a text array", errorText(getStringArray(doc, "badCmd")),
       "json: cannot unmarshal number into field badCmd of type string"},
      {"string as object", errorText(getObject(doc, "s")),
       "json: cannot unmarshal string into field s of type object"},
      {"object as array", errorText(getArray(doc, "obj")),
       "json: cannot unmarshal object into field obj of type array"},
      {"array as text map", errorText(getStringMap(doc, "cmd")),
       "json: cannot unmarshal array into field cmd of type object"},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(JsonGetters, ExpectObjectAcceptsObjectsAndNull) {
  // An object and a literal null both pass. Any other kind fails, and the message names the given
  // type as a Go value rather than a field.
  EXPECT_TRUE(expectObject(mustParse("{}"), "Spec"));
  EXPECT_TRUE(expectObject(mustParse("null"), "Spec"));
  auto st = expectObject(mustParse("[1]"), "container.Spec");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal array into Go value of type container.Spec");
}

}  // namespace
}  // namespace tessal::json

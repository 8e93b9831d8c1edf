/*
 * Tests decodeFirstValue against a table of inputs, then decodeBody's use of the reader's limit
 * and how it passes on a read error.
 */
#include "agent/internal/ipc/body.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal::ipc {
namespace {

TEST(DecodeFirstValue, Cases) {
  struct Row {
    const char* name;
    std::string text;
    // Whether want's first byte is zero decides which branch checks the row.
    const char* want;   // compact JSON of the value, or "" for an error
    const char* error;  // error text when want is ""
  };
  // An object ends at its closing bracket, so the "x{" after it is never parsed. "12x " has white
  // space after the scalar, so the parser sees "12x" and reports the glued character. "tru" runs
  // to the end of the text, so the parser's end-of-input error becomes "unexpected EOF".
  const Row rows[] = {
      {"empty", "", "", "EOF"},
      {"white space", " \r\n\t", "", "EOF"},
      {"object", R"( {"a":[1,"}]"]} )", R"({"a":[1,"}]"]})", ""},
      {"text after an object is ignored", R"({"a":1}x{)", R"({"a":1})", ""},
      {"second value ignored", "[1] [2]", "[1]", ""},
      {"string with spaces and escapes", R"("a \" b" 1)", R"("a \" b")", ""},
      {"number at the end", "12", "12", ""},
      {"object cut short", R"({"a":[1,2)", "", "unexpected EOF"},
      {"string cut short", R"("abc)", "", "unexpected EOF"},
      {"literal cut short", "tru", "", "unexpected EOF"},
      {"syntax error before the end", R"({"a" x)", "", "invalid character 'x' after object key"},
      {"syntax error inside", R"({"a":1,})", "", "invalid character '}' looking for beginning of object key string"},
      {"glued to a number", "12x ", "", "invalid character 'x' after top-level value"},
      {"glued to a string", R"("a"b)", "", "invalid character 'b' after top-level value"},
      {"not JSON", "hello", "", "invalid character 'h' looking for beginning of value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decodeFirstValue(row.text);
    if (*row.want != '\0') {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->dump(), row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error().message(), row.error);
    }
  }
}

TEST(DecodeBody, ReadsNoMoreThanTheLimit) {
  size_t asked = 0;
  Request req;
  // The fake reader cuts the body to the limit it is asked for: at 18 bytes the object is whole,
  // and at 17 its closing brace is missing.
  req.readBody = [&](size_t limit) -> Result<std::string> {
    asked = limit;
    return std::string(R"({"a":"0123456789"})").substr(0, limit);
  };
  EXPECT_EQ(decodeBody(req, 18).value().dump(), R"({"a":"0123456789"})");
  EXPECT_EQ(asked, 18u);
  auto cut = decodeBody(req, 17);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "unexpected EOF");

  // A transport error passes through as its own text.
  req.readBody = [](size_t) -> Result<std::string> { return fail("read unix: connection reset by peer"); };
  EXPECT_EQ(decodeBody(req, 10).error().message(), "read unix: connection reset by peer");
}

}  // namespace
}  // namespace tessal::ipc

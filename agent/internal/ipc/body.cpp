#include "agent/internal/ipc/body.h"

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tessal::ipc {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the array or object starting at `start`, one past its closing
// bracket, or npos when the text ends first. Brackets inside strings do not
// count; the syntax in between is left to the parser.
size_t containerEnd(std::string_view text, size_t start) {
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<nlohmann::ordered_json> decodeFirstValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return fail("EOF");

  // A container ends at its closing bracket. A string or a scalar runs to the
  // next white space, so that something glued to it ("1x", "\"a\"b") is an
  // error after the value, as a streaming reader reports it.
  size_t end;
  if (text[start] == '{' || text[start] == '[') {
    end = containerEnd(text, start);
  } else {
    end = start;
    if (text[start] == '"') end = quotedEnd(text, start);
    if (end != std::string_view::npos) {
      while (end < text.size() && !isSpace(text[end])) ++end;
      if (end == text.size()) end = std::string_view::npos;
    }
  }

  if (end == std::string_view::npos) {
    // The data ends inside (or right after) the value: a syntax error that
    // shows before the end stands; running out of text is "unexpected EOF".
    auto value = json::parse(text.substr(start));
    if (value) return value;
    if (value.error().message() == "unexpected end of JSON input") return fail("unexpected EOF");
    return value;
  }
  return json::parse(text.substr(start, end - start));
}

Result<nlohmann::ordered_json> decodeBody(const Request& req, size_t limit) {
  if (!req.readBody) return fail("EOF");
  auto bytes = req.readBody(limit);
  if (!bytes) return fail(bytes.error());
  return decodeFirstValue(*bytes);
}

}  // namespace tessal::ipc

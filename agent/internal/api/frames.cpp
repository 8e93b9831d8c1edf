/*
 * Turns inbound websocket texts into frame kinds and decoded parts, and builds outbound event
 * texts. Every decoder first parses the whole text with the shared JSON reader, so malformed input
 * fails with that reader's error before any field is touched. splitRawArray hands back each event
 * element's original bytes, which decodeEventName then reads for the name; encodeEvent goes the
 * other way.
 */
#include "agent/internal/api/frames.h"

#include <fmt/format.h>

#include "common/json.h"

namespace tessal::api {

namespace {

// These are the four JSON white space characters; any other character counts as element text in
// the scan below.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's name for a JSON kind in "cannot unmarshal" errors.
std::string_view goKind(const nlohmann::ordered_json& v) { return v.is_boolean() ? "bool" : v.type_name(); }

}  // namespace

FrameKind classifyFrame(std::string_view frame) {
  if (frame.empty()) return FrameKind::Empty;
  // Only the first character decides a ping, so "2probe" is a Ping. The two-character checks
  // follow, and "40" or "43" falls through to Other.
  if (frame[0] == '2') return FrameKind::Ping;
  if (frame.starts_with("41")) return FrameKind::Disconnect;
  if (frame.starts_with("42")) return FrameKind::Event;
  return FrameKind::Other;
}

// The object check runs before any field is read, so an array body fails as "cannot unmarshal
// array". Absent fields leave sid empty and both intervals 0 through value_or.
Result<OpenPacket> parseOpenPacket(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (auto ok = json::expectObject(*doc, "api.OpenPacket"); !ok) return fail(ok.error());
  OpenPacket open;
  if (doc->is_null()) return open;
  auto sid = json::getString(*doc, "sid");
  if (!sid) return fail(sid.error());
  auto interval = json::getInt64(*doc, "pingInterval");
  if (!interval) return fail(interval.error());
  auto timeout = json::getInt64(*doc, "pingTimeout");
  if (!timeout) return fail(timeout.error());
  open.sid = sid->value_or("");
  open.pingInterval = interval->value_or(0);
  open.pingTimeout = timeout->value_or(0);
  return open;
}

Result<std::vector<std::string>> splitRawArray(std::string_view text) {
  // Validate first (syntax, nesting cap); the scan below then only has to
  // find the top-level element boundaries of well-formed text.
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::vector<std::string>{};
  if (!doc->is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []json.RawMessage", goKind(*doc)));
  }
  std::vector<std::string> elements;
  // The parse above proved the text is an array, so the first '[' in it is the opening bracket,
  // and the scan starts just after it.
  size_t i = text.find('[') + 1;
  size_t start = std::string_view::npos;
  int depth = 0;
  bool inString = false;
  // start marks the first character of the current element and is npos between elements. depth
  // counts the brackets and braces open inside that element, so only a comma or the closing
  // bracket at depth 0 ends it.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so the escaped quote in "c\"],[" does not end the
      // string, and the brackets and comma inside it stay part of the element.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      // Trailing white space is trimmed off the element. Leading white space never enters it,
      // because start is set only at a non-space character; for ' [ "x" ,' the element is exactly
      // "x" with its quotes.
      if (start != std::string_view::npos) {
        std::string_view element = text.substr(start, i - start);
        while (!element.empty() && isSpace(element.back())) element.remove_suffix(1);
        elements.emplace_back(element);
        start = std::string_view::npos;
      }
      // The empty array "[]" reaches here with start unset and yields no elements.
      if (c == ']') break;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return elements;
}

// Any valid JSON other than a string or null fails and names its kind in the message, so 1 gives
// "number" and true gives "bool".
Result<std::string> decodeEventName(std::string_view raw) {
  auto doc = json::parse(raw);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::string();
  if (!doc->is_string()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type string", goKind(*doc)));
  }
  return doc->get<std::string>();
}

// The event name goes first and the arguments follow in order. The array is written by the shared
// encoder, and its failure, for example on a NaN argument, is returned as it is.
Result<std::string> encodeEvent(std::string_view event, std::vector<nlohmann::ordered_json> args) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  array.push_back(std::string(event));
  for (auto& arg : args) array.push_back(std::move(arg));
  auto text = json::tryEncode(array);
  if (!text) return fail(text.error());
  return std::string(kEventPrefix) + *text;
}

}  // namespace tessal::api

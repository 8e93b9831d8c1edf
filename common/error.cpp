/*
 * Builds wrapped errors whose message reads "context: cause" and keeps the cause, so a sentinel
 * can still be found beneath any number of wraps. It also writes text in double quotes with
 * Go-style escapes, and finds where such quoted text ends.
 */
#include "common/error.h"

#include <cstdint>

#include "common/utf8.h"

namespace tessal {

// The cause's whole message is copied in, so each level adds one prefix: wrap("outer",
// wrap("inner", e)) reads "outer: inner: " followed by e's message.
Error wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), std::move(cause));
}

bool is(const Error& err, const Sentinel& kind) {
  // Follows the causes until one is null; only the sentinel's address is compared, never its text.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}


size_t quotedEnd(std::string_view text, size_t at) {
  // Scanning starts after the opening quote at `at`; a backslash skips the next character, so \"
  // does not close the text.
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto b0 = static_cast<unsigned char>(text[i]);
    uint32_t cp = b0;
    // ASCII bytes are taken as one-byte runes at once; any other lead byte goes through the UTF-8
    // check, and a zero length is treated as an invalid byte.
    size_t len = b0 < 0x80 ? 1 : utf8::validRuneLength(text, i, cp);
    // An invalid byte is written as \x and two lower-case hex digits, so 0xff gives \xff, and only
    // that one byte is skipped.
    if (len == 0) {
      auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining control characters and DEL get hex escapes (0x01 gives \x01); printable
        // runes, multi-byte ones too, are copied as their original bytes.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tessal

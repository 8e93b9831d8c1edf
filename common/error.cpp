#include "common/error.h"

#include <cstdint>

namespace tessal {

Error wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), std::move(cause));
}

bool is(const Error& err, const Sentinel& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and its
// length, or -1 and length 1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view text, size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + need >= text.size()) return {-1, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

}  // namespace

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decodeRune(text, i);
    if (cp < 0) {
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

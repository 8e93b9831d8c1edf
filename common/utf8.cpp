/*
 * Checks and writes UTF-8 byte by byte under Go's rules. validRuneLength decodes one multi-byte
 * sequence, and valid walks a string by it, taking bytes below 0x80 as one-byte runes. appendRune
 * encodes a code point back to bytes.
 */
#include "common/utf8.h"

namespace tessal::utf8 {

// The caller must ensure i < s.size(). Lead bytes 110xxxxx, 1110xxxx and 11110xxx need 1, 2 or 3
// continuation bytes. ASCII, continuation bytes and lead bytes from 0xF8 up all return 0.
size_t validRuneLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  // With size 3, i = 1 and need = 2, the check 3 >= 3 rejects a sequence cut short by the string's
  // end.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // For C3 A9, cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, which is below min 0x80, so this overlong form is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need + 1;
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : validRuneLength(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Does no checking; cp must already be a valid scalar value. For example, 0xE9 gives C3 A9.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tessal::utf8

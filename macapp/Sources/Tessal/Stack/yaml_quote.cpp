#include "Stack/yaml_quote.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace tessal::app {

std::string yamlQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            // For example, byte 0x01 is written as \x01 and DEL as \x7F.
            out += fmt::format("\\x{:02X}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8::validRuneLength(text, i, cp);
    // A zero length marks an invalid start. Skipping a single byte lets the next byte be tried as
    // the start of a new rune.
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
        cp == 0xffff) {
      out += cp <= 0xff ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tessal::app

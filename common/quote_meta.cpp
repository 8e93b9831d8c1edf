/*
 * Walks the text byte by byte and puts a backslash before each metacharacter: "a.b*" becomes
 * "a\.b\*".
 */
#include "common/quote_meta.h"

namespace tessal {

std::string quoteMeta(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tessal

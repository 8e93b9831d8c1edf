#pragma once
// Trimming ASCII white space (Go's strings.TrimSpace for ASCII text).

#include <string_view>

namespace tessal {

// The text without the given characters at either end.
inline std::string_view trimChars(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

// The text without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view text) { return trimChars(text, " \t\n\r\v\f"); }

}  // namespace tessal

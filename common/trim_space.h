#pragma once
// Trimming ASCII white space (Go's strings.TrimSpace for ASCII text).

#include <string_view>

namespace tessal {

// The text without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace tessal

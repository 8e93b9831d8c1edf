#pragma once
// ASCII lower case, for names compared without regard to case (schemes, hosts,
// header names); other bytes pass through unchanged.

#include <cctype>
#include <string>
#include <string_view>

namespace tessal {

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace tessal

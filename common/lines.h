#pragma once
// Walking a text line by line without copying.

#include <string_view>

namespace tessal {

// Splits at "\n"; the last line may lack one. A text ending in "\n" has no
// empty line after it.
//   Lines lines(text);
//   for (std::string_view line; lines.next(line);) ...
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t eol = rest_.find('\n');
    line = rest_.substr(0, eol);
    rest_ = eol == std::string_view::npos ? std::string_view{} : rest_.substr(eol + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace tessal

/*
 * Returns the word as it is when it is non-empty and made only of the listed characters; otherwise
 * it single-quotes it, so an empty word gives ''.
 */
#include "Core/shell_word.h"

namespace tessal::app {

std::string shellWord(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+=:@,") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  // A quote closes the quoting, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace tessal::app

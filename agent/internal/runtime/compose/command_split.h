#pragma once
// A service's command or entrypoint written as one text, which docker-py
// splits into arguments as Python's shlex.split does: quotes and backslashes
// only, no "$" or other syntax of a shell (compose fills in its variables
// first). Outside quotes a "\" takes the next character; inside double
// quotes only before a '"' or a "\".

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessal::compose {

struct SplitWord {
  std::string text;
  std::string known;       // text without its kept spans
  bool holdsKept = false;   // a kept span stands in it
  bool startsKept = false;  // it begins with one
};

// text split into its arguments. `kept` ([start, end), in order, apart) are
// spans whose text is not known yet, a placeholder or a variable: they stay
// whole, plain characters of the word they stand in, as a value placed there
// does (CommandQuoting).
std::vector<SplitWord> splitCommand(std::string_view text, std::span<const std::pair<size_t, size_t>> kept = {});

// Quotes a value for the split where the text read so far leaves it.
class CommandQuoting {
 public:
  void read(std::string_view text);
  // The value as text that the split reads back as the value, within the
  // word it stands in (whole in single quotes outside quotes, so an empty
  // value stays an argument), or why it cannot go there, as a phrase for a
  // refusal that names the value's key.
  std::expected<std::string, std::string> place(std::string_view value) const;

 private:
  char quote_ = '\0';
  bool escaped_ = false;  // after a "\" that takes the next character
};

}  // namespace tessal::compose

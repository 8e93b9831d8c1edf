#pragma once
// Where a value goes into a line that is split as a shell would: a service's
// command or entrypoint written as one text, which docker-py splits into
// arguments (Python's shlex.split: quotes and backslashes only), or a health
// check's shell line, which the container's /bin/sh runs. The line is read
// as compose hands it on (its "$" forms filled in), up to where a value goes.
//
// A shell line is read only as far as every POSIX shell reads it alike
// (dash, bash and busybox's ash differ on quotes inside backquotes and
// inside "${...}", and on "$'...'"). Where a value would stand inside the
// shell's own syntax (backquotes, "$(...)", "$((...))", "${...}", "<(...)",
// bash's "((...))" and "[[...]]", which read a quoted word as arithmetic,
// right after a "$", in a comment, after a here-document or bash's
// "NAME=(...)", whose syntax errors bash reads past to the next line, or
// after text the reader gave up on), no quoting keeps it one word of plain
// data, so it is refused there. What a command does with its words (eval,
// sh -c, bash's let) is the template's.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessal::compose {

class ShellLine {
 public:
  enum class Reader {
    words,  // docker-py's split of a command written as one text
    shell,  // the shell that runs a health check's shell line
  };

  explicit ShellLine(Reader reader) : reader_(reader) {}

  // More of the line as the reader gets it.
  void read(std::string_view text);
  // A value that place() gave its form stands here.
  void readValue();

  // The value as text that the reader reads back as the value and nothing
  // else (whole in single quotes, so an empty value stays an argument, or
  // escaped inside the line's own quotes), or why it cannot go here, as a
  // phrase for a refusal that names the value's key.
  std::expected<std::string, std::string> place(std::string_view value) const;

 private:
  enum class Quote { none, single, dbl };
  // The shell's own syntax a value would stand inside.
  enum class Frame { top, backquote, command, arithmetic, bashArithmetic, bashTest, parameter, process };
  struct Level {
    Frame frame;
    Quote quote = Quote::none;
    int parens = 0;  // "(" open inside a command frame
  };

  void readChar(char c);
  void readPlain(char c);
  void open(Frame frame);
  void giveUp(std::string why);
  Level& level() { return levels_.back(); }
  const Level& level() const { return levels_.back(); }

  Reader reader_;
  std::vector<Level> levels_{Level{Frame::top}};
  bool escaped_ = false;     // after a "\" that takes the next character
  bool dollar_ = false;      // after a "$" the shell reads
  bool inName_ = false;      // inside the name of a "$NAME" the shell reads
  bool wordStart_ = true;    // after a blank or an operator: a "#" begins a comment
  bool inComment_ = false;   // up to the next line break
  bool justOpened_ = false;  // right after "$(", where a second "(" makes it "$(("
  char previous_ = '\0';     // outside quotes, for "<<", "<(" and ">("
  std::string word_;         // the plain word being read, for "case", "[[" and "]]"
  std::optional<std::string> lost_;  // why the reader no longer follows the line
};

}  // namespace tessal::compose

#pragma once
// Where a value goes into a line that is split as a shell would: a service's
// command or entrypoint written as one text, which docker-py splits into
// arguments (Python's shlex.split: quotes and backslashes only), or a health
// check's shell line, which the container's /bin/sh runs. The line is read
// as compose hands it on (its "$" forms filled in), up to where a value goes.
//
// A shell line is read only as far as every POSIX shell reads it alike
// (dash, bash, also as "bash --posix", and busybox's ash differ on quotes
// inside backquotes and inside "${...}", and on "$'...'"), with its line
// continuations ("\" and a line break) taken out first, as the shells do.
// Where a value would stand inside the shell's own syntax (backquotes,
// "$(...)", "$((...))", "${...}", "<(...)", bash's "$[...]", "((...))",
// "[[...]]" and the subscript of "NAME[...]", which read a quoted word as
// arithmetic, right after a "$", in a comment, after a here-document or
// bash's "NAME=(...)", whose syntax errors bash reads past to the next line,
// or after text the reader gave up on), no quoting keeps it one word of
// plain data, so it is refused there. So is a value in a command's first
// word, which would choose the program that runs. What a command does with
// its other words (eval, sh -c, bash's let) is the template's.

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
  enum class Frame {
    top,
    backquote,
    command,
    arithmetic,
    bashArithmetic,
    bashBrackets,  // bash's "$[...]"
    bashTest,
    subscript,  // of bash's "NAME[...]"
    parameter,
    process,
  };
  struct Level {
    Frame frame;
    Quote quote = Quote::none;
    int parens = 0;       // "(" open inside a command frame, "[" inside "$[...]" and a subscript
    std::string word;     // the plain word being read, for keywords, "case", "[[", "]]" and names
    bool inWord = false;  // a word is being read
    bool command = true;  // the next word begins a command
    bool commandWord = false;  // the word being read is a command's first word
    bool target = false;       // the next word is a redirection's target
    bool targetWord = false;   // the word being read is one
    bool afterTarget = false;  // whether a command begins after the target
    bool named = false;        // after "function", "coproc" or "time": a command begins after the next word
  };

  void readChar(char c);
  void readShell(char c);
  void readPlain(char c);
  void startWord();
  void endWord(char by);
  void open(Frame frame);
  void close();
  void giveUp(std::string why);
  bool choosesCommand() const;
  Level& level() { return levels_.back(); }
  const Level& level() const { return levels_.back(); }

  Reader reader_;
  std::vector<Level> levels_{Level{Frame::top}};
  bool backslash_ = false;   // after a "" that a line break would take out with it
  bool escaped_ = false;     // after a "" that takes the next character
  bool dollar_ = false;      // after a "$" the shell reads
  bool inName_ = false;      // inside the name of a "$NAME" the shell reads
  bool wordStart_ = true;    // after a blank or an operator: a "#" begins a comment
  bool inComment_ = false;   // up to the next line break
  bool justOpened_ = false;  // right after "$(", where a second "(" makes it "$(("
  char previous_ = '\0';     // outside quotes, for "<<", "<(", ">(", ">&" and ">|"
  std::optional<std::string> lost_;  // why the reader no longer follows the line
};

}  // namespace tessal::compose

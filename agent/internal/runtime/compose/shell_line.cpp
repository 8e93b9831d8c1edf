#include "agent/internal/runtime/compose/shell_line.h"

#include <utility>

#include <fmt/format.h>

namespace tessal::compose {
namespace {

constexpr std::string_view kShellFix = "write the health check as a list beginning \"CMD\"";
// Where dash, bash and busybox's ash part ways, the reader stops following.
constexpr std::string_view kReadApart = ", which shells read in different ways";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isOperator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool startsName(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool continuesName(char c) { return startsName(c) || (c >= '0' && c <= '9'); }

std::string replaceAll(std::string_view text, char c, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c) {
      out += with;
    } else {
      out += ch;
    }
  }
  return out;
}

// text with each character of `chars` after a backslash.
std::string escaped(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (chars.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

void ShellLine::read(std::string_view text) {
  for (char c : text) {
    if (lost_) return;
    readChar(c);
  }
}

void ShellLine::readValue() {
  escaped_ = dollar_ = inName_ = justOpened_ = false;
  wordStart_ = false;
  previous_ = '\0';
  word_.clear();
}

void ShellLine::giveUp(std::string why) { lost_ = std::move(why); }

void ShellLine::open(Frame frame) {
  levels_.push_back(Level{frame});
  wordStart_ = frame != Frame::parameter;
  previous_ = '\0';
  word_.clear();
}

void ShellLine::readChar(char c) {
  if (reader_ == Reader::words) {
    // shlex: quotes and backslashes only.
    Level& l = level();
    if (std::exchange(escaped_, false)) return;
    if (c == '\\' && l.quote != Quote::single) {
      escaped_ = true;
    } else if (c == '\'' && l.quote != Quote::dbl) {
      l.quote = l.quote == Quote::single ? Quote::none : Quote::single;
    } else if (c == '"' && l.quote != Quote::single) {
      l.quote = l.quote == Quote::dbl ? Quote::none : Quote::dbl;
    }
    return;
  }
  if (inComment_) {
    if (c == '\n') {
      inComment_ = false;
      wordStart_ = true;
    }
    return;
  }
  if (std::exchange(escaped_, false)) {
    // A "\" and a line break join two lines: as if neither were there.
    if (c == '\n') return;
    wordStart_ = false;
    previous_ = '\0';
    word_ += '\\';  // "\case" is no "case"
    return;
  }
  const bool opened = std::exchange(justOpened_, false);
  if (inName_) inName_ = continuesName(c);
  if (std::exchange(dollar_, false)) {
    if (c == '(' || c == '{') {
      if (level().frame == Frame::backquote) return giveUp(fmt::format("\"${}\" inside backquotes{}", c, kReadApart));
      open(c == '(' ? Frame::command : Frame::parameter);
      justOpened_ = c == '(';
      return;
    }
    if (c == '\'' && level().quote == Quote::none) return giveUp(fmt::format("\"$'\"{}", kReadApart));
    inName_ = startsName(c);
  }
  if (opened && c == '(') {
    level().frame = Frame::arithmetic;
    level().parens = 1;  // its "))" ends it
    return;
  }
  Level& l = level();
  switch (l.quote) {
    case Quote::single:
      if (c == '\'') l.quote = Quote::none;
      return;
    case Quote::dbl:
      if (c == '"') {
        l.quote = Quote::none;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '$') {
        dollar_ = true;
      } else if (c == '`') {
        open(Frame::backquote);
      }
      return;
    case Quote::none: readPlain(c); return;
  }
}

void ShellLine::readPlain(char c) {
  if (c == '\\') {
    escaped_ = true;
    return;
  }
  const Frame frame = level().frame;
  const bool commandFrame = frame == Frame::command || frame == Frame::arithmetic ||
                            frame == Frame::bashArithmetic || frame == Frame::process;
  const bool wordStart = std::exchange(wordStart_, isBlank(c) || isOperator(c));
  const char previous = std::exchange(previous_, c);
  if (isBlank(c) || isOperator(c)) {
    // "case ... in x)" inside "$(...)" holds a ")" that ends no frame.
    if (commandFrame && word_ == "case") return giveUp(fmt::format("\"case\" inside \"$(...)\"{}", kReadApart));
    if (word_ == "[[") {
      open(Frame::bashTest);
      wordStart_ = true;
    } else if (word_ == "]]" && frame == Frame::bashTest) {
      levels_.pop_back();
    }
    word_.clear();
  } else {
    word_ += c;
  }
  switch (c) {
    case '\'':
    case '"':
      // Shells find the end of these apart from quotes, or not, each its own way.
      if (frame == Frame::backquote || frame == Frame::parameter) {
        return giveUp(fmt::format("a quote inside {}{}", frame == Frame::backquote ? "backquotes" : "\"${...}\"",
                                  kReadApart));
      }
      level().quote = c == '\'' ? Quote::single : Quote::dbl;
      return;
    case '`':
      if (frame == Frame::backquote) {
        levels_.pop_back();
      } else {
        open(Frame::backquote);
      }
      return;
    case '$': dollar_ = true; return;
    case '#':
      if (!wordStart || frame == Frame::parameter) return;
      if (frame == Frame::backquote) return giveUp(fmt::format("a \"#\" inside backquotes{}", kReadApart));
      inComment_ = true;
      return;
    case '<':
      if (previous == '<') return giveUp("a here-document (\"<<\"), whose text the shell reads apart from quotes");
      return;
    case '(':
      if (previous == '<' || previous == '>') {
        open(Frame::process);
      } else if (previous == '=') {
        return giveUp("bash's \"NAME=(...)\", whose syntax errors bash reads past to the next line");
      } else if (previous == '(' && frame == Frame::top) {
        open(Frame::bashArithmetic);
      } else if (commandFrame) {
        ++level().parens;
      }
      return;
    case ')':
      if (!commandFrame) return;
      if (level().parens > 0) {
        --level().parens;
      } else {
        levels_.pop_back();
        wordStart_ = false;  // the substitution is part of a word: "$(x)#y" holds no comment
      }
      return;
    // Shells differ on whether a "{" inside "${...}" needs a "}" of its own.
    case '{':
      if (frame == Frame::parameter) return giveUp(fmt::format("a \"{{\" inside \"${{...}}\"{}", kReadApart));
      return;
    case '}':
      if (frame == Frame::parameter) levels_.pop_back();
      return;
    default: return;
  }
}

std::expected<std::string, std::string> ShellLine::place(std::string_view value) const {
  const bool shell = reader_ == Reader::shell;
  auto refused = [](std::string why) { return std::unexpected<std::string>(std::move(why)); };
  if (lost_) {
    return refused(fmt::format("its placeholder follows, in a health check's shell line, {} — place it before, or {}",
                               *lost_, kShellFix));
  }
  if (levels_.size() > 1) {
    std::string_view inside;
    std::string_view reads = "run the value as a command";
    switch (levels_[1].frame) {
      case Frame::backquote: inside = "backquotes"; break;
      case Frame::command: inside = "\"$(...)\""; break;
      case Frame::arithmetic:
        inside = "\"$((...))\"";
        reads = "read the value as arithmetic";
        break;
      case Frame::parameter:
        inside = "the shell's \"${...}\"";
        reads = "read the value as its own syntax";
        break;
      case Frame::process: inside = "\"<(...)\""; break;
      case Frame::bashArithmetic:
        inside = "bash's \"((...))\"";
        reads = "read the value as arithmetic";
        break;
      case Frame::bashTest:
        inside = "bash's \"[[...]]\"";
        reads = "read the value as arithmetic";
        break;
      case Frame::top: break;
    }
    return refused(fmt::format("its placeholder stands inside {} in a health check's shell line, where the shell "
                               "would {} — place it outside, or {}",
                               inside, reads, kShellFix));
  }
  if (inComment_) {
    return refused(fmt::format("its placeholder stands in a comment of a health check's shell line, which a line "
                               "break in the value would end — place it before the \"#\", or {}",
                               kShellFix));
  }
  if (dollar_) {
    return refused(fmt::format("its placeholder follows a \"$\" in a health check's shell line, which the shell "
                               "would read with the value — place it apart from the \"$\", or {}",
                               kShellFix));
  }
  if (escaped_) {
    if (!shell) {
      return refused(
          "its placeholder follows a \"\\\" in a command written as one text — write the command as a list");
    }
    return refused(fmt::format("its placeholder follows a \"\\\" in a health check's shell line — {}", kShellFix));
  }
  switch (level().quote) {
    case Quote::none: return "'" + replaceAll(value, '\'', R"('\'')") + "'";
    case Quote::single: return replaceAll(value, '\'', R"('\'')");
    case Quote::dbl:
      if (inName_) {
        return refused(fmt::format("its placeholder follows a \"$NAME\" in a health check's shell line, whose name "
                                   "the value would lengthen — write \"${{NAME}}\", or {}",
                                   kShellFix));
      }
      // Inside double quotes a shell also reads "$" and "`".
      return escaped(value, shell ? "\\\"$`" : "\\\"");
  }
  return refused("");
}

}  // namespace tessal::compose

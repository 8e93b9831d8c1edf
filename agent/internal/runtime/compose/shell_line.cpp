/*
 * Reads a shell-line template one character at a time and decides whether a value may be spliced
 * in where the reading stopped, and how to quote it there. read() feeds text through readChar(),
 * readShell() and readPlain(). Together they track the quote state, a stack of nested frames
 * ("$(", "${", backquotes, "[[", subscripts and others), comments, and whether the next word is a
 * command's first word. place() is const: it either refuses the current position with a reason or
 * returns the value quoted for it. readValue() records that a value now stands in the current
 * word. After giveUp(), the reader stops following the text, and any later place() is refused.
 */
#include "agent/internal/runtime/compose/shell_line.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tessal::compose {
namespace {

// Advice appended to most refusals: a list beginning "CMD" is not read by a shell at all.
constexpr std::string_view kShellFix = "write the health check as a list beginning \"CMD\"";
// Where dash, bash and busybox's ash part ways, the reader stops following.
constexpr std::string_view kReadApart = ", which shells read in different ways";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isOperator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool startsName(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool continuesName(char c) { return startsName(c) || (c >= '0' && c <= '9'); }
// A name needs a first character from startsName; all_of then checks every character, the first
// included, with continuesName.
bool isName(std::string_view word) {
  return !word.empty() && startsName(word[0]) && std::ranges::all_of(word, continuesName);
}

// The reserved words after which a command begins.
bool beginsCommand(std::string_view word) {
  // After any of these words, the next word is again a command's first word.
  for (std::string_view keyword : {"!", "{", "if", "then", "else", "elif", "do", "while", "until", "time", "coproc"}) {
    if (word == keyword) return true;
  }
  return false;
}

// Whether the word so far assigns a variable ("NAME=", bash's "NAME+=" and
// "NAME[...]=", its subscript read as "[]"), which leaves the command's
// first word to come.
bool beginsAssignment(std::string_view word) {
  size_t at = 0;
  while (at < word.size() && (at == 0 ? startsName(word[at]) : continuesName(word[at]))) ++at;
  if (at == 0) return false;
  // A subscript's contents go to the subscript frame's own level, so the outer word keeps only
  // "[]". Example: "A[]+=" skips "A", skips "[]" to reach 3, then matches "+=".
  if (word.substr(at).starts_with("[]")) at += 2;
  return word.substr(at).starts_with("=") || word.substr(at).starts_with("+=");
}

// A word that a redirection right after it takes as its descriptor: "2>x",
// bash's "{fd}>x".
bool isDescriptor(std::string_view word) {
  // "{}" fails the size test, then fails the digit test on "{", so it is no descriptor.
  if (word.size() > 2 && word.front() == '{' && word.back() == '}') return isName(word.substr(1, word.size() - 2));
  return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}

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

// Once giveUp() has set lost_, every later character is ignored, this call's and later calls'.
void ShellLine::read(std::string_view text) {
  for (char c : text) {
    if (lost_) return;
    readChar(c);
  }
}

// Clears pending escapes and "$" so they do not carry past the value. Clearing wordStart_ means a
// "#" right after the value starts no comment, and clearing previous_ means a "<" before it cannot
// pair with one after.
void ShellLine::readValue() {
  backslash_ = escaped_ = dollar_ = inName_ = justOpened_ = false;
  wordStart_ = false;
  previous_ = '\0';
  if (!level().inWord) startWord();
  // The quote also fails isName, isDescriptor and beginsAssignment's leading name, so the value
  // cannot turn the word into syntax.
  level().word += '\'';  // quoted: no name, keyword or "case"
}

void ShellLine::giveUp(std::string why) { lost_ = std::move(why); }

// Each frame gets its own Level, with its own quote state, word and command flags; popping it
// restores the enclosing state.
void ShellLine::open(Frame frame) {
  levels_.push_back(Level{frame});
  // Inside "${", "$[" and a subscript a "#" is part of the word.
  wordStart_ = frame != Frame::parameter && frame != Frame::bashBrackets && frame != Frame::subscript;
  previous_ = '\0';
}

// A pending redirection target takes this word. Otherwise the word is a command word exactly when
// a command was expected, and it consumes that expectation.
void ShellLine::startWord() {
  Level& l = level();
  l.inWord = true;
  if (std::exchange(l.target, false)) {
    l.targetWord = true;
  } else {
    l.commandWord = std::exchange(l.command, false);
  }
}

// Decides from the finished word whether the next word is still a command word. Example "2>x ls":
// "2" ends at ">" as a descriptor, so command stays true. ">" saves true in afterTarget, "x" is
// the target, and restoring afterTarget makes "ls" the command word.
void ShellLine::endWord(char by) {
  Level& l = level();
  const bool named = std::exchange(l.named, false);
  if (l.targetWord) {
    l.command = l.afterTarget;
  } else if (l.commandWord) {
    l.command = beginsCommand(l.word) || beginsAssignment(l.word) ||
                ((by == '<' || by == '>') && isDescriptor(l.word)) || named;
    // A name or an option may come first: "function f {", "coproc f {", "time -p".
    l.named = l.word == "function" || l.word == "coproc" || l.word == "time";
  } else if (named) {
    l.command = true;
  }
  l.inWord = l.commandWord = l.targetWord = false;
  l.word.clear();
}

// Inside a word, an assignment prefix such as "A=" means the value lands in the assignment, not
// the program name. Between words, a pending redirection target means the value is a file name.
bool ShellLine::choosesCommand() const {
  const Level& l = level();
  if (l.inWord) return l.commandWord && !beginsAssignment(l.word);
  return l.command && !l.target;
}

void ShellLine::readChar(char c) {
  // Words mode only tracks quotes; place() uses the resulting quote state and escape flag.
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
    // A comment's end begins a new command, just as a plain line break does.
    if (c == '\n') {
      inComment_ = false;
      wordStart_ = true;
      level().command = true;
      level().target = false;
    }
    return;
  }
  // The shells take out a "\" and a line break before they read on, so
  // "$\<line break>(" is "$(".
  if (std::exchange(backslash_, false)) {
    if (c == '\n') return;
    readShell('\\');
    if (lost_) return;
  }
  // A "\" that readShell has just marked escaped is itself escaped, so "\\" holds no line
  // continuation.
  if (c == '\\' && !escaped_ && level().quote != Quote::single) {
    backslash_ = true;
    return;
  }
  readShell(c);
}

void ShellLine::readShell(char c) {
  // An escaped character is added to no word. The "\" before it already was, so "\if" never
  // matches a keyword.
  if (std::exchange(escaped_, false)) {
    wordStart_ = false;
    previous_ = '\0';
    return;
  }
  // justOpened_ holds only for the character right after "$(", letting a second "(" turn it into
  // "$((".
  const bool opened = std::exchange(justOpened_, false);
  if (inName_) inName_ = continuesName(c);
  if (std::exchange(dollar_, false)) {
    // "$(", "${" and "$[" each open a frame.
    if (c == '(' || c == '{' || c == '[') {
      if (level().frame == Frame::backquote) return giveUp(fmt::format("\"${}\" inside backquotes{}", c, kReadApart));
      open(c == '(' ? Frame::command : c == '{' ? Frame::parameter : Frame::bashBrackets);
      justOpened_ = c == '(';
      return;
    }
    if (c == '\'' && level().quote == Quote::none) return giveUp(fmt::format("\"$'\"{}", kReadApart));
    // inName_ stays true while name characters follow the "$"; place() needs it inside double
    // quotes.
    inName_ = startsName(c);
  }
  if (opened && c == '(') {
    level().frame = Frame::arithmetic;
    // Example "$((1+2))": the first ")" lowers parens to 0, and the second pops the frame.
    level().parens = 1;  // its "))" ends it
    return;
  }
  Level& l = level();
  switch (l.quote) {
    case Quote::single:
      if (c == '\'') l.quote = Quote::none;
      return;
    // Inside double quotes only the closing quote, "\", "$" and "`" matter. A backquote's frame
    // starts unquoted because quotes are per level.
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
  const Frame frame = level().frame;
  // In these frames a ")" counts against parens or closes the frame.
  const bool commandFrame = frame == Frame::command || frame == Frame::arithmetic ||
                            frame == Frame::bashArithmetic || frame == Frame::process;
  const bool separates = isBlank(c) || isOperator(c);
  // wordStart is whether the previous character separated words; a "#" starts a comment only
  // there.
  const bool wordStart = std::exchange(wordStart_, separates);
  const char previous = std::exchange(previous_, c);
  // Inside "${...}" a "#" is an operator, as in "${#x}" or "${x#y}".
  if (c == '#' && wordStart && frame != Frame::parameter) {
    if (frame == Frame::backquote) return giveUp(fmt::format("a \"#\" inside backquotes{}", kReadApart));
    if (frame == Frame::bashBrackets) return giveUp(fmt::format("a \"#\" inside bash's \"$[...]\"{}", kReadApart));
    inComment_ = true;
    return;
  }
  if (separates) {
    // bash reads a subscript to its "]", blanks and operators included.
    if (frame == Frame::subscript) {
      return giveUp(fmt::format("a blank or an operator inside bash's \"NAME[...]\"{}", kReadApart));
    }
    // "case ... in x)" inside "$(...)" holds a ")" that ends no frame.
    if (commandFrame && level().word == "case") return giveUp(fmt::format("\"case\" inside \"$(...)\"{}", kReadApart));
    // The word is copied because endWord() clears it; "[[" and "]]" are recognised only as whole
    // words.
    const std::string word = level().word;
    if (level().inWord) endWord(c);
    if (word == "[[") {
      open(Frame::bashTest);
      wordStart_ = true;
    } else if (word == "]]" && frame == Frame::bashTest) {
      levels_.pop_back();
    }
  } else {
    if (!level().inWord) startWord();
    level().word += c;
  }
  // Where a command begins, and where a redirection's target stands.
  Level& l = level();
  // A character straight after "<" or ">" belongs to the redirection, so ">&", ">|" and "<(" begin
  // no command.
  const bool redirects = previous == '<' || previous == '>';
  if (c == '\n' || c == ';' || c == ')' || (c == '(' && !redirects && previous != '=') || (c == '|' && !redirects) ||
      (c == '&' && !redirects)) {
    l.command = true;
    l.target = l.named = false;
  } else if ((c == '<' || c == '>') && !redirects) {
    l.afterTarget = l.command;
    l.target = true;
  }
  switch (c) {
    case '\\': escaped_ = true; return;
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
      // A backquote closes the backquote frame when inside one; otherwise it opens one.
      if (frame == Frame::backquote) {
        levels_.pop_back();
      } else {
        open(Frame::backquote);
      }
      return;
    case '$': dollar_ = true; return;
    case '<':
      if (previous == '<') return giveUp("a here-document (\"<<\"), whose text the shell reads apart from quotes");
      return;
    case '(':
      // "<(" and ">(" open process substitution. "((" at the top level opens bash arithmetic.
      // Other "(" in command frames are counted so that only the matching ")" closes the frame.
      if (redirects) {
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
      // Outside command frames a ")" is only a separator; at the top level a subshell's parens are
      // not tracked.
      if (!commandFrame) return;
      if (level().parens > 0) {
        --level().parens;
      } else {
        levels_.pop_back();
        wordStart_ = false;  // the substitution is part of a word: "$(x)#y" holds no comment
      }
      return;
    case '[':
      // "[" was already appended to the word, so the name test leaves out the last character.
      if (frame == Frame::bashBrackets || frame == Frame::subscript) {
        ++level().parens;
      } else if (frame != Frame::parameter && frame != Frame::arithmetic && frame != Frame::bashArithmetic &&
                 frame != Frame::bashTest && isName(std::string_view(level().word).substr(0, level().word.size() - 1))) {
        // bash reads "NAME[" as an array's element, its subscript as arithmetic.
        open(Frame::subscript);
      }
      return;
    case ']':
      if (frame != Frame::bashBrackets && frame != Frame::subscript) return;
      if (level().parens > 0) {
        --level().parens;
      } else {
        levels_.pop_back();
        // The outer word gets "]" after its "[", leaving "NAME[]" for beginsAssignment.
        level().word += ']';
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

// Checks run in a fixed order: a lost reading first, then nesting, comment, "$", backslash, and
// the command word. Only after all of these does the quote state choose the quoting.
std::expected<std::string, std::string> ShellLine::place(std::string_view value) const {
  const bool shell = reader_ == Reader::shell;
  auto refused = [](std::string why) { return std::unexpected<std::string>(std::move(why)); };
  if (lost_) {
    return refused(fmt::format("its placeholder follows, in a health check's shell line, {} — place it before, or {}",
                               *lost_, kShellFix));
  }
  // Level 0 is the top. Level 1 is the outermost frame around the placeholder, and the message
  // names that frame.
  if (levels_.size() > 1) {
    std::string_view inside;
    std::string_view reads = "read the value as arithmetic";
    switch (levels_[1].frame) {
      case Frame::backquote: inside = "backquotes"; break;
      case Frame::command: inside = "\"$(...)\""; break;
      case Frame::process: inside = "\"<(...)\""; break;
      case Frame::parameter: inside = "the shell's \"${...}\""; break;
      case Frame::arithmetic: inside = "\"$((...))\""; break;
      case Frame::bashArithmetic: inside = "bash's \"((...))\""; break;
      case Frame::bashTest: inside = "bash's \"[[...]]\""; break;
      case Frame::bashBrackets: inside = "bash's \"$[...]\""; break;
      case Frame::subscript: inside = "the subscript of bash's \"NAME[...]\""; break;
      case Frame::top: break;
    }
    switch (levels_[1].frame) {
      case Frame::backquote:
      case Frame::command:
      case Frame::process: reads = "run the value as a command"; break;
      case Frame::parameter: reads = "read the value as its own syntax"; break;
      default: break;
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
  if (escaped_ || backslash_) {
    if (!shell) {
      return refused(
          "its placeholder follows a \"\\\" in a command written as one text — write the command as a list");
    }
    return refused(fmt::format("its placeholder follows a \"\\\" in a health check's shell line — {}", kShellFix));
  }
  if (shell && choosesCommand()) {
    return refused("its placeholder stands in a command's first word in a health check's shell line, where the "
                   "value would choose the program that runs — name the program in the template and place the value "
                   "after it");
  }
  switch (level().quote) {
    // Example: it's becomes 'it'\''s'. The value's own quote closes the single quotes, is escaped,
    // and reopens them.
    case Quote::none: return "'" + replaceAll(value, '\'', R"('\'')") + "'";
    // Already inside single quotes, so only the value's quotes are closed, escaped and reopened.
    case Quote::single: return replaceAll(value, '\'', R"('\'')");
    case Quote::dbl:
      // Example: "$HOME" followed by the value "x" would be read as the variable HOMEx.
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

/*
 * Splits a command written as one text, keeping spans of not-yet-known text as opaque pieces of
 * words, and quotes a value so that the split reads it back unchanged. CommandQuoting is fed the
 * text before the value through read, possibly in several calls since its quote and escape state
 * carries over, and place then writes the value for that position.
 */
#include "agent/internal/runtime/compose/command_split.h"

#include <optional>

namespace tessal::compose {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string replaceAll(std::string_view text, char c, std::string_view with) {
  std::string out;
  for (char ch : text) {
    if (ch == c) {
      out += with;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::vector<SplitWord> splitCommand(std::string_view text, std::span<const std::pair<size_t, size_t>> kept) {
  std::vector<SplitWord> words;
  std::optional<SplitWord> word;
  char quote = '\0';
  auto span = kept.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    while (span != kept.end() && span->second <= i) ++span;
    // A kept span is copied whole, including quotes and blanks, and skipped. It goes into text but
    // never into known.
    if (span != kept.end() && span->first <= i) {
      if (!word) word.emplace();
      // In sh -c 'echo ${P}', the third word holds the span but does not start with it, because
      // "echo " came first.
      if (word->text.empty()) word->startsKept = true;
      word->text.append(text.substr(i, span->second - i));
      word->holdsKept = true;
      i = span->second - 1;
      continue;
    }
    const char c = text[i];
    if (quote == '\0' && isBlank(c)) {
      if (word) words.push_back(std::move(*std::exchange(word, std::nullopt)));
      continue;
    }
    // The word exists before a quote toggles, so '' on its own still yields an empty argument.
    if (!word) word.emplace();
    // A trailing backslash with nothing after it stays a literal character.
    const bool escapes = i + 1 < text.size() && ((quote == '\0' && c == '\\') ||
                                                 (quote == '"' && c == '\\' && (text[i + 1] == '"' || text[i + 1] == '\\')));
    if (escapes) {
      word->text += text[++i];
      word->known += text[i];
    } else if ((c == '\'' || c == '"') && (quote == '\0' || quote == c)) {
      quote = quote == c ? '\0' : c;
    } else {
      word->text += c;
      word->known += c;
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

void CommandQuoting::read(std::string_view text) {
  for (char c : text) {
    if (std::exchange(escaped_, false)) continue;
    if (c == '\\' && quote_ != '\'') {
      escaped_ = true;
    } else if ((c == '\'' || c == '"') && (quote_ == '\0' || quote_ == c)) {
      quote_ = quote_ == c ? '\0' : c;
    }
  }
}

std::expected<std::string, std::string> CommandQuoting::place(std::string_view value) const {
  // After a backslash that read counts as an escape, that backslash could take the value's first
  // character, so place refuses.
  if (escaped_) {
    return std::unexpected<std::string>(
        "its placeholder follows a \"\\\" in a command written as one text — write the command as a list");
  }
  switch (quote_) {
    // Each ' closes the quote, adds an escaped ', and reopens the quote.
    case '\'': return replaceAll(value, '\'', R"('\'')");
    case '"': {
      std::string out;
      for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      return out;
    }
    // Example: it's becomes 'it'\''s', which splitCommand reads back as it's.
    default: return "'" + replaceAll(value, '\'', R"('\'')") + "'";
  }
}

}  // namespace tessal::compose

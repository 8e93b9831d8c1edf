/*
 * Reads the "$" forms of a compose value the way docker-compose 1.29 and compose's other versions
 * both would, to refuse values compose would stop on or fill from its own environment, and to work
 * out the text compose hands on. The scanners share small helpers: variableNameEnd reads ASCII
 * names, composeNameEnd and foldsIntoName read 1.29's wider names, and unreadableBraced both
 * judges a "${...}" form and reports where it ends. unreadableComposeVariable checks environment
 * names over the whole text first, then walks the forms left to right and stops at the first
 * refusal. composeInterpolated calls unreadableBraced again, so it fills in only braced forms that
 * check would accept. dollarStateAfter carries a scan across pieces of text, one call per piece,
 * through the state it takes and returns.
 */
#include "agent/internal/runtime/compose/interpolation.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/docker_cli.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

// Suffix shared by the refusals of malformed forms, pointing at the escaped spelling.
constexpr std::string_view kWriteTwoDollars = " (write \"$$\" for a literal \"$\")";

bool startsVariableName(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool continuesVariableName(char c) { return startsVariableName(c) || (c >= '0' && c <= '9'); }

// The end of the variable name that begins at `at`, or `at` when none does.
size_t variableNameEnd(std::string_view text, size_t at) {
  // For "$1x" with at on the "1" the result is at itself: a digit cannot begin a name, so callers
  // see an empty name.
  if (at >= text.size() || !startsVariableName(text[at])) return at;
  // The pre-increment steps over the first character, already checked as a start; the condition
  // does all the work, so the body is empty.
  while (++at < text.size() && continuesVariableName(text[at])) {
  }
  return at;
}

// The end of the whole character at `at`, so that a form shown in a refusal
// never ends inside one.
size_t characterEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  uint32_t cp = 0;
  // A length of 0 is taken as one byte, so the returned end always moves past at.
  const size_t n = utf8::validRuneLength(text, at, cp);
  return at + (n == 0 ? 1 : n);
}

// The length of a character at `at` that Python's case-insensitive matching
// takes for one of [A-Za-z] ("İ", "ı", "ſ" and the Kelvin sign, as UTF-8),
// or 0.
size_t foldsIntoName(std::string_view text, size_t at) {
  for (std::string_view letter : {"\u0130", "\u0131", "\u017F", "\u212A"}) {
    if (text.substr(at).starts_with(letter)) return letter.size();
  }
  return 0;
}

// The end of the name of "$NAME" that begins at `at` as docker-compose 1.29
// reads it (those characters included), or `at` when none does.
size_t composeNameEnd(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size()) {
    // Only the first character must start a name; later ones may also be digits.
    if (end == at ? startsVariableName(text[end]) : continuesVariableName(text[end])) {
      ++end;
    } else if (const size_t n = foldsIntoName(text, end); n > 0) {
      end += n;
    } else {
      break;
    }
  }
  return end;
}

std::string cannotRead(std::string_view form) {
  return fmt::format("compose cannot read {}{}", quote(form), kWriteTwoDollars);
}

// ":-", "-", ":?" or "?" after a braced name; empty when none of them.
std::string_view braceOperator(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  // A ":" followed by anything but "-" or "?" matches none of these, which the caller refuses.
  for (std::string_view op : {":-", ":?", "-", "?"}) {
    if (rest.starts_with(op)) return op;
  }
  return {};
}

// The braced form that begins with "${" at `at`; `end` is set past its "}".
std::optional<std::string> unreadableBraced(std::string_view text, size_t at, size_t& end,
                                            const EnvValues& variables) {
  const size_t nameStart = at + 2;
  const size_t nameEnd = variableNameEnd(text, nameStart);
  // No name ("${1}", "${}") or a name running to the text's end ("${ABC"): the form shown stops
  // one character past the name, or at the end.
  if (nameEnd == nameStart || nameEnd == text.size()) {
    return cannotRead(text.substr(at, characterEnd(text, nameEnd) - at));
  }
  // "${NAME}" reads; end is set just past the brace.
  if (text[nameEnd] == '}') {
    end = nameEnd + 1;
    return std::nullopt;
  }
  const std::string_view op = braceOperator(text, nameEnd);
  if (op.empty()) {
    // Show the character after a ":" as well: "${X:+" says what is wrong.
    const size_t shown = text[nameEnd] == ':' ? characterEnd(text, nameEnd + 1) : characterEnd(text, nameEnd);
    return cannotRead(text.substr(at, shown - at));
  }
  const size_t argStart = nameEnd + op.size();
  const std::string_view opened = text.substr(at, argStart - at);
  // The argument ends at the first "}", so a default cannot hold one: in "${A:-x}y}" the default
  // is "x" and "y}" is plain text.
  const size_t close = text.find('}', argStart);
  if (close == std::string_view::npos) {
    return fmt::format("compose cannot read {} without its closing \"}}\"{}", quote(opened), kWriteTwoDollars);
  }
  if (text.substr(argStart, close - argStart).find('$') != std::string_view::npos) {
    return fmt::format("the text after {} holds a \"$\", which compose versions read differently (leave \"$\" out "
                       "of it)",
                       quote(opened));
  }
  // Only the "?" forms depend on the env file: compose stops when NAME is unset, or with ":?" also
  // when it is empty; for "${X:?m}" with X set to "" the refusal reads "no value for X".
  if (op.ends_with('?')) {
    const std::string name(text.substr(nameStart, nameEnd - nameStart));
    auto it = variables.find(name);
    const bool required = op.starts_with(':');
    if (it == variables.end() || (required && it->second.empty())) {
      return fmt::format("compose stops at {}: the env file sets {} {} (set it there, or write \"$$\" for a literal "
                         "\"$\")",
                         quote(opened), required ? "no value for" : "no", name);
    }
  }
  end = close + 1;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> composeEnvironmentVariable(std::string_view text) {
  // A "$" needs a following character to name anything, so the loop stops one short of the end; a
  // trailing "$" is left to unreadableComposeVariable.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '$') continue;
    // "$$" is skipped as a pair, so "$$PATH" names nothing here.
    if (text[i + 1] == '$') {
      ++i;
      continue;
    }
    // Both "$PATH" and "${PATH:-x}" yield the name after "$" or "${"; the form quoted stops at the
    // name's end, never showing the rest.
    const size_t nameStart = text[i + 1] == '{' ? i + 2 : i + 1;
    const size_t nameEnd = variableNameEnd(text, nameStart);
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    if (!name.empty() && composeEnvironmentHolds(name)) {
      return fmt::format("compose would fill in {} from its own environment (PATH, DOCKER_*, COMPOSE_* and the like), "
                         "which never reaches an app — use another name, set in the env file",
                         quote(text.substr(i, nameEnd - i)));
    }
  }
  return std::nullopt;
}

bool holdsComposeVariable(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    // A lone "$" at the end counts, since compose refuses it.
    if (i + 1 < text.size() && text[i + 1] == '$') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

std::string dollarsDoubled(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Doubling every "$" makes any text read back as itself, an existing "$$" becoming "$$$$".
    if (c == '$') out += c;
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> composeVariableSpans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    size_t end = i + 1;
    if (end < text.size() && text[end] == '$') {
      i = end;
      continue;
    }
    if (end < text.size() && text[end] == '{') {
      // For an unclosed "${" find gives npos; the min clamps it to the last index, so the span
      // runs to the text's end.
      end = std::min(text.find('}', end), text.size() - 1) + 1;
    } else {
      // A "$" that starts no name still spans the character after it ("$1" at i is [i, i+2)), or
      // only the "$" when it ends the text.
      end = std::max(variableNameEnd(text, end), std::min(end + 1, text.size()));
    }
    spans.emplace_back(i, end);
    // The loop's increment then resumes at end.
    i = end - 1;
  }
  return spans;
}

std::optional<std::string> unreadableComposeVariable(std::string_view text, const EnvValues& variables) {
  // Done over the whole text first, so such a refusal wins over a malformed form earlier in it.
  if (auto why = composeEnvironmentVariable(text)) return why;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    const size_t at = i;
    if (at + 1 == text.size()) return std::string("compose cannot read the \"$\" at its end") + std::string(kWriteTwoDollars);
    const char next = text[at + 1];
    if (next == '$') {
      i = at + 2;
    } else if (startsVariableName(next)) {
      i = variableNameEnd(text, at + 1);
      // Right after an ASCII name, a folding letter would go on with the name in 1.29, so "$Xı" is
      // refused with "${X}" suggested.
      if (foldsIntoName(text, i) > 0) {
        return fmt::format("compose reads {} as one name (it takes {} for a letter) — write \"${{{}}}\" to end the "
                           "name before it",
                           quote(text.substr(at, characterEnd(text, i) - at)),
                           quote(text.substr(i, characterEnd(text, i) - i)), text.substr(at + 1, i - at - 1));
      }
    } else if (next == '{') {
      // unreadableBraced moves i past the "}" only when the form reads.
      if (auto why = unreadableBraced(text, at, i, variables)) return why;
    } else {
      // Any other character after "$", as in "$1" or "$(", is refused, showing the "$" and that
      // whole character.
      return cannotRead(text.substr(at, characterEnd(text, at + 1) - at));
    }
  }
  return std::nullopt;
}

DollarState dollarStateAfter(DollarState state, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A name goes on over the letters Python takes for ASCII ones.
    const size_t folded = foldsIntoName(text, i);
    switch (state) {
      case DollarState::plain:
        if (c == '$') state = DollarState::afterDollar;
        break;
      case DollarState::afterDollar:
        state = c == '{'                             ? DollarState::inBraces
                : startsVariableName(c) || folded > 0 ? DollarState::inName
                                                      : DollarState::plain;  // "$$", or a form compose refuses
        break;
      case DollarState::inName:
        // Inside a name a "$" begins the next form at once, as in "$A$B".
        if (c == '$') {
          state = DollarState::afterDollar;
        } else if (!continuesVariableName(c) && folded == 0) {
          state = DollarState::plain;
        }
        break;
      // compose's braced form ends at the first "}".
      case DollarState::inBraces:
        if (c == '}') state = DollarState::plain;
        break;
    }
    if (folded > 0) i += folded - 1;
  }
  return state;
}

std::string composeInterpolated(std::string_view text, const EnvValues& variables) {
  auto valueOf = [&](std::string_view name) -> const std::string* {
    auto it = variables.find(std::string(name));
    return it == variables.end() ? nullptr : &it->second;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A "$" as the last character is copied as it stands.
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (const size_t end = composeNameEnd(text, i + 1); end > i + 1) {
      // A name holding a letter Python folds is none the env file sets.
      if (const auto* value = valueOf(text.substr(i + 1, end - i - 1))) out += *value;
      i = end;
    } else if (size_t end = 0; next == '{' && !unreadableBraced(text, i, end, variables)) {
      const size_t nameEnd = variableNameEnd(text, i + 2);
      const std::string_view op = braceOperator(text, nameEnd);
      const std::string* value = valueOf(text.substr(i + 2, nameEnd - i - 2));
      // "-" forms take the default when NAME is unset, ":-" also when it is empty: with A set to
      // "", "${A:-x}" gives "x" and "${A-x}" gives "". A "?" form got here only with NAME set, so
      // it gives the value.
      const bool useDefault =
          op.ends_with('-') && (value == nullptr || (op.starts_with(':') && value->empty()));
      if (useDefault) {
        // The default lies between the operator and the "}", which sits at end - 1.
        out.append(text.substr(nameEnd + op.size(), end - 1 - nameEnd - op.size()));
      } else if (value != nullptr) {
        out += *value;
      }
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace tessal::compose

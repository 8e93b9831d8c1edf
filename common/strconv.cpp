/*
 * Parses integers and booleans from text. parseInt strips one sign and hands the rest to
 * parseUint, which picks a base from the prefix, adds up the digits with overflow checks and, only
 * if it saw an underscore, rechecks the whole text with underscoreOK; parseInt then fits the
 * unsigned value into int64_t. parseDecimal checks the digits and sign itself and leaves the
 * conversion to std::from_chars. parseBool compares the text against a fixed list of spellings.
 */
#include "common/strconv.h"

#include <algorithm>
#include <charconv>

namespace tessal::strconv {

namespace {

// Setting bit 0x20 folds ASCII upper-case letters to lower case; digits already have that bit, so
// they come back unchanged.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must sit between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw records what the last character was: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore is allowed only right after '0', and
  // the text may not end on one, so the second '_' of "1__0" fails.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::expected<uint64_t, NumError> parseUint(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading "0" followed by b, o or x and at least one more character picks base 2, 8 or 16. Any
  // other leading "0" means octal: "017" is 15, "08" fails on its 8, "0x" (too short for a prefix)
  // fails on its x, and "0" alone gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff would overflow when multiplied by base, and next < n catches overflow
  // from the addition. In base 10 the cutoff is 1844674407370955162, so "18446744073709551616"
  // gets past the multiply at 1844674407370955161 but wraps on the final 6.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::unexpected(NumError::Syntax);
    }
    if (d >= base) return std::unexpected(NumError::Syntax);
    if (n >= cutoff) return std::unexpected(NumError::Range);
    n *= base;
    uint64_t next = n + d;
    if (next < n) return std::unexpected(NumError::Range);
    n = next;
  }
  // Underscore placement is checked on the whole text, prefix included, and only after the digits
  // have parsed, so "0x_1f" passes while "_1" and "1_" fail.
  if (underscores && !underscoreOK(whole)) return std::unexpected(NumError::Syntax);
  return n;
}

}  // namespace

std::expected<int64_t, NumError> parseInt(std::string_view text) {
  if (text.empty()) return std::unexpected(NumError::Syntax);
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = parseUint(s);
  if (!un) return std::unexpected(un.error());
  // A negative value may reach 1<<63 (INT64_MIN) but a positive one must stay below it, so
  // "9223372036854775808" is Range while "-9223372036854775808" is not.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return std::unexpected(NumError::Range);
  if (neg && *un > cutoff) return std::unexpected(NumError::Range);
  // Two's complement: negating 1<<63 as unsigned gives INT64_MIN.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

template <class T>
std::optional<T> parseDecimal(std::string_view text, Sign sign, size_t maxDigits) {
  std::string_view digits = text;
  // A sign is removed before the digit check only with Sign::plusOrMinus, and only one. A second
  // sign, as in "+-1", is not a digit and fails.
  if (sign == Sign::plusOrMinus && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > maxDigits ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  if (text[0] == '+') text.remove_prefix(1);
  T value = 0;
  // from_chars reports a value outside T as an error, which gives an empty result; the end check
  // rejects anything it left unread.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template std::optional<int> parseDecimal(std::string_view, Sign, size_t);
template std::optional<int64_t> parseDecimal(std::string_view, Sign, size_t);

std::expected<bool, NumError> parseBool(std::string_view text) {
  // Matching is exact and case-sensitive, so "tRUE" and "yes" are Syntax errors.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::unexpected(NumError::Syntax);
}

}  // namespace tessal::strconv

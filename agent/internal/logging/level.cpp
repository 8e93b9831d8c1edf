/*
 * Parses level text into an integer and names integers back, using the four named levels as
 * anchors four apart. parseLevel splits at the first sign, matches the name case-insensitively and
 * adds the offset in int64_t so a range check can fall back to info. levelName picks the highest
 * named level not above the value and appends the signed distance.
 */
#include "agent/internal/logging/level.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>

namespace tessal::logging {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only a is lowered, so b must already be lowercase, as every caller passes it.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A sign and decimal digits only ("+1", "-4").
std::optional<int64_t> signedOffset(std::string_view s) {
  // s starts with the sign the caller found, so it is never empty here.
  bool neg = s[0] == '-';
  s.remove_prefix(1);
  // Requiring a digit right after the sign rejects "warn+-1", which from_chars would otherwise
  // read as -1.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole rest must be digits, so "warn+1+1" and "debug+0x1" fall back to info; an offset
  // beyond int64_t fails here too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -n : n;
}

}  // namespace

int parseLevel(std::string_view text) {
  std::string_view name = text;
  int64_t offset = 0;
  // Only the first + or - splits; an empty name, as in "+1", fails every match and gives info.
  if (size_t sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    auto parsed = signedOffset(text.substr(sign));
    if (!parsed) return LevelInfo;
    offset = *parsed;
  }
  int64_t base;
  if (equalsIgnoringCase(name, "debug")) {
    base = LevelDebug;
  } else if (equalsIgnoringCase(name, "info")) {
    base = LevelInfo;
  } else if (equalsIgnoringCase(name, "warn")) {
    base = LevelWarn;
  } else if (equalsIgnoringCase(name, "error")) {
    base = LevelError;
  } else {
    return LevelInfo;
  }
  int64_t level = base + offset;
  // E.g. "warn+99999999999" sums past INT_MAX and gives info instead of wrapping.
  if (level < INT_MIN || level > INT_MAX) return LevelInfo;
  return static_cast<int>(level);
}

std::string levelName(int level) {
  auto named = [](const char* base, int64_t distance) {
    std::string out = base;
    if (distance > 0) out += '+';
    if (distance != 0) out += std::to_string(distance);
    return out;
  };
  int64_t l = level;
  // E.g. -1 is below info, so DEBUG+3; -8 gives DEBUG-4; 12 falls through to ERROR+4.
  if (l < LevelInfo) return named("DEBUG", l - LevelDebug);
  if (l < LevelWarn) return named("INFO", l - LevelInfo);
  if (l < LevelError) return named("WARN", l - LevelWarn);
  return named("ERROR", l - LevelError);
}

}  // namespace tessal::logging

/*
 * Converts loosely typed JSON values from manifests and configuration into text, 64-bit integers
 * and flags without ever failing. formatFloat writes integral doubles as plain integers and any
 * other double in the shortest to_chars form. parseIntPrefix reads a leading decimal integer out
 * of text, saturating on overflow. toInt uses it for strings and clamps the other numbers into the
 * int64 range. toBool accepts only a real boolean or the four letters of "true".
 */
#include "agent/internal/manifest/scalars.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json.h"

namespace tessal::manifest {
namespace {

// Go's strconv.FormatFloat(f, 'g'-shortest) spellings of the specials.
std::string formatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // 2^63: every integral double below it converts to int64 exactly.
  constexpr double kInt64Bound = 9223372036854775808.0;
  // For example, 4294967296.0 passes and prints "4294967296"; 1e19 is integral but beyond the
  // bound, so it goes to to_chars instead.
  if (f == std::trunc(f) && f > -kInt64Bound && f < kInt64Bound) {
    return std::to_string(static_cast<int64_t>(f));
  }
  char buf[64];
  // With no format argument, to_chars gives the shortest text that reads back as the same double,
  // so 0.1 becomes "0.1"; 64 bytes is room enough for any double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int64_t parseIntPrefix(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so INT64_MIN fits.
  int64_t n = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool saturated = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // This is exact with truncating division: n*10 - d >= kMin holds exactly when n >= (kMin + d)
    // / 10. With d = 8 the bound is -922337203685477580, and that n gives kMin itself. After
    // saturation, further digits are consumed but n stays at kMin.
    if (n < (kMin + d) / 10) {
      saturated = true;
      n = kMin;
    } else if (!saturated) {
      n = n * 10 - d;
    }
  }
  if (neg) return n;
  // kMin cannot be negated, so a positive overflow such as "99999999999999999999" maps to
  // INT64_MAX, while "-9223372036854775808" stays exact.
  return n == kMin ? std::numeric_limits<int64_t>::max() : -n;
}

}  // namespace

std::string toString(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "";
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return formatFloat(v.get<double>());
    default: return tessal::json::encode(v);
  }
}

int64_t toInt(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double f = v.get<double>();
      if (std::isnan(f)) return 0;
      // 9223372036854775807.0 rounds to 2^63 as a double, so every double of 2^63 or more is
      // clamped before the cast, which would be undefined behaviour out of range.
      if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(f);  // truncates toward zero
    }
    case nlohmann::json::value_t::string: return parseIntPrefix(v.get_ref<const std::string&>());
    default: return 0;
  }
}

bool toBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (size_t i = 0; i < 4; ++i) {
    // OR with 0x20 maps only 'T', 'R', 'U' and 'E' onto the lowercase letters compared here, so
    // the match is exactly case-insensitive.
    if ((s[i] | 0x20) != kTrue[i]) return false;
  }
  return true;
}

}  // namespace tessal::manifest

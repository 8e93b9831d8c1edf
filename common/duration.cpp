/*
 * Parses and formats durations in Go's notation. Parsing walks the text as a series of
 * number-and-unit pairs and adds up unsigned nanoseconds capped at 1<<63, so the most negative
 * int64 still fits. Formatting picks a smaller unit below one second. Otherwise it builds seconds,
 * then minutes, then hours by prepending each piece to the string.
 */
#include "common/duration.h"

#include <cstdint>
#include <optional>

namespace tessal {

namespace {

// 1<<63 is the magnitude of INT64_MIN: negative results may reach it, while positive ones must
// stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of s; nullopt on overflow past 1<<63.
std::optional<uint64_t> leadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // This is checked before the multiply so that x*10 cannot wrap around uint64.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits of s; digits past what fits are dropped, not an error.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once another digit could pass the limit, the remaining digits are consumed but ignored.
    // scale counts only the digits kept, so ".125" gives x=125 and scale=1000.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Writes the fraction v/10^prec (without trailing zeros, no point when zero)
// in front of out; returns v/10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  // Trace with v=2200000, prec=6: the low digits 0,0,0,0,0 are skipped until the 2, so digits is
  // "2", out becomes ".2ms", and 2 is returned, which gives "2.2ms".
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only the exact text "0" skips the unit; "00" goes through the loop and fails with a missing
  // unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    auto v = leadingInt(s);
    if (!v) return invalid();
    // pre and post record whether digits appeared before or after the dot: ".s" has neither and is
    // rejected, while ".5s" and "1.s" pass.
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = unitNanos(u);
    if (!unit) return fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    // This check comes before the multiply so the product cannot wrap; "3000000h" fails here
    // because 3e6 * 3.6e12 exceeds 1<<63.
    if (*v > kLimit / *unit) return invalid();
    uint64_t value = *v * *unit;
    if (f > 0) {
      // The fraction is computed in double: "1.5h" has f=5 and scale=10, which adds 5*3.6e12/10 =
      // 1.8e12 ns to the 3.6e12 of the integer part.
      value += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid();
    }
    d += value;
    if (d > kLimit) return invalid();
  }
  // The negation is done in unsigned arithmetic, so a sum of exactly 1<<63 becomes INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // The magnitude is taken as unsigned so that INT64_MIN, which has no positive int64, negates to
  // 1<<63 without overflow.
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number stays readable: 1.2ms.
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // Trace of 90 min (5.4e12 ns): the fraction is all zeros and prints nothing, leaving 5400 s.
    // 5400%60=0 gives "0s", then 90%60=30 gives "30m0s", and the remaining 1 gives "1h30m0s".
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace tessal

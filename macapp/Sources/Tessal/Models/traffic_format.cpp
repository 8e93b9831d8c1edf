/*
 * Formats numbers with std::to_chars, which ignores the locale, so the point stays "." under any
 * setlocale. gigabytes picks a unit and a number of decimals, then passes the scaled value to
 * fixed.
 */
#include "Models/traffic_format.h"

#include <cassert>
#include <charconv>

namespace tessal::app::TrafficFormat {

QString fixed(double value, int decimals) {
  assert(decimals >= 0 && decimals <= 20);
  // The largest double has 309 integer digits; with sign, point and 20
  // decimals it fits.
  char buffer[340];
  // With a precision, to_chars rounds as "%.*f" does in the C locale, and the buffer leaves it no
  // room to fail for up to 20 decimals.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  assert(ec == std::errc());
  return QString::fromLatin1(buffer, end - buffer);
}

QString gigabytes(int64_t bytes) {
  const auto d = static_cast<double>(bytes);
  // A negative count makes g and m negative, so it falls through to KB: -5e9 bytes give "-5000000
  // KB".
  const double g = d / 1e9;
  if (g >= 10) return fixed(g, 0) + QStringLiteral(" GB");
  if (g >= 1) return fixed(g, 1) + QStringLiteral(" GB");
  const double m = d / 1e6;
  if (m >= 1) return fixed(m, 0) + QStringLiteral(" MB");
  return fixed(d / 1e3, 0) + QStringLiteral(" KB");
}

}  // namespace tessal::app::TrafficFormat

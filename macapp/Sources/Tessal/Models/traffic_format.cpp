#include "Models/traffic_format.h"

#include <charconv>

namespace tessal::app::TrafficFormat {

namespace {

// value rounded to `decimals` places (to nearest, ties to even), then unit.
QString fixed(double value, int decimals, const char* unit) {
  char buffer[64];  // enough for any int64 count in these units
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
  return QString::fromLatin1(buffer, end - buffer) + ' ' + QString::fromLatin1(unit);
}

}  // namespace

QString gigabytes(int64_t bytes) {
  const auto d = static_cast<double>(bytes);
  const double g = d / 1e9;
  if (g >= 10) return fixed(g, 0, "GB");
  if (g >= 1) return fixed(g, 1, "GB");
  const double m = d / 1e6;
  if (m >= 1) return fixed(m, 0, "MB");
  return fixed(d / 1e3, 0, "KB");
}

}  // namespace tessal::app::TrafficFormat

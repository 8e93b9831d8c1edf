/*
 * Formats host figures for the telemetry card. Memory is counted in units of 2^30 bytes, with the
 * total passed through wholeMemoryGB.
 */
#include "Views/Pages/telemetry_figures.h"

#include "Models/traffic_format.h"
#include "Platform/mac_info.h"

namespace tessal::app::TelemetryFigures {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

QString cpu(double percent) { return TrafficFormat::fixed(percent, 0) + " %"; }

QString memory(uint64_t used, uint64_t total) {
  return TrafficFormat::fixed(static_cast<double>(used) / kGiB, 1) + " of " +
         QString::number(wholeMemoryGB(static_cast<double>(total) / kGiB)) + " GB";
}

double memoryFraction(uint64_t used, uint64_t total) {
  // A zero total returns 0 instead of dividing by zero.
  return total == 0 ? 0 : static_cast<double>(used) / static_cast<double>(total);
}

QString load(double load1) { return TrafficFormat::fixed(load1, 2); }

// Truncates to whole seconds, then picks units by size, e.g. 90061 s gives 1 day, and 90061 %
// 86400 = 3661 gives 1 h, so "1d 1h".
QString uptime(double seconds) {
  const auto s = static_cast<int64_t>(seconds);
  if (s < 3600) return QString::number(s / 60) + "m";
  if (s < 86400) return QString::number(s / 3600) + "h " + QString::number(s % 3600 / 60) + "m";
  return QString::number(s / 86400) + "d " + QString::number(s % 86400 / 3600) + "h";
}

}  // namespace tessal::app::TelemetryFigures

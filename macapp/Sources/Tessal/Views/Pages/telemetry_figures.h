#pragma once
// The telemetry card's figures as its rows show them. Numbers are printed
// with "." whatever the locale; GB are units of 2^30 bytes. Not translated.

#include <QString>
#include <cstdint>

namespace tessal::app::TelemetryFigures {

// "37 %"
QString cpu(double percent);
// "7.5 of 16 GB"
QString memory(uint64_t used, uint64_t total);
// used / total; 0 when the total is 0 (an empty bar).
double memoryFraction(uint64_t used, uint64_t total);
// "0.42"
QString load(double load1);
// Whole seconds since boot (cut toward zero) as "42m" below an hour,
// "5h 3m" below a day, else "3d 4h".
QString uptime(double seconds);

}  // namespace tessal::app::TelemetryFigures

#pragma once
// The engine load card's CPU and memory figures as the device page shows
// them: the meters' fractions and value texts ("measuring…" until a figure
// is known; GB are 2^30 bytes). Its storage is storage_texts.h's.

#include <QString>
#include <cstdint>
#include <optional>

namespace tessal::app {

// used / total when both are known and total is at least 1; not clamped.
std::optional<double> loadFraction(std::optional<int64_t> used, std::optional<int64_t> total);

QString cpuValueText(std::optional<double> cpuPercent);
QString memValueText(std::optional<int64_t> used, std::optional<int64_t> total);

}  // namespace tessal::app

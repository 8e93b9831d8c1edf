#pragma once
// The VM load card's figures as the device page shows them: the meters'
// fractions and value texts ("measuring…" until a figure is known; GB are
// 2^30 bytes), and the data disk's size with the sizes it can grow to.

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessal::app {

// used / total when both are known and total is at least 1; not clamped.
std::optional<double> loadFraction(std::optional<int64_t> used, std::optional<int64_t> total);

QString cpuValueText(std::optional<double> cpuPercent);
QString memValueText(std::optional<int64_t> used, std::optional<int64_t> total);
QString diskValueText(std::optional<int64_t> used, std::optional<int64_t> total);

// The sampled disk size in whole GiB when known, else the configured size
// (VMManager::configuredDiskGiB, which reads a stored value below 8 as 32).
int currentDiskGiB(std::optional<int64_t> diskTotal, int configuredDiskGiB);
// VMManager::diskGiBOptions above the current size, in their order.
std::vector<int> expandOptions(int currentGiB);
// "<n> GB".
QString gigabytesText(int gib);

}  // namespace tessal::app

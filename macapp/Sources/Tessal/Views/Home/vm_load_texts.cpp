#include "Views/Home/vm_load_texts.h"

#include "Core/user_text.h"
#include "Models/traffic_format.h"
#include "Stack/vm_manager.h"

namespace tessal::app {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

QString gb(int64_t bytes, int decimals) { return TrafficFormat::fixed(static_cast<double>(bytes) / kGiB, decimals); }

QString measuring() { return userText("measuring…"); }

QString usedOfTotal(int64_t used, int64_t total) {
  return userText("%1 of %2 GB").arg(gb(used, 1), gb(total, 0));
}

}  // namespace

std::optional<double> loadFraction(std::optional<int64_t> used, std::optional<int64_t> total) {
  if (!used || !total || *total < 1) return std::nullopt;
  return static_cast<double>(*used) / static_cast<double>(*total);
}

QString cpuValueText(std::optional<double> cpuPercent) {
  if (!cpuPercent) return measuring();
  return userText("%1 %").arg(TrafficFormat::fixed(*cpuPercent, 0));
}

QString memValueText(std::optional<int64_t> used, std::optional<int64_t> total) {
  if (!used || !total) return measuring();
  return usedOfTotal(*used, *total);
}

QString diskValueText(std::optional<int64_t> used, std::optional<int64_t> total) {
  if (!total) return measuring();
  if (!used) return userText("%1 GB capacity").arg(gb(*total, 0));
  return usedOfTotal(*used, *total);
}

int currentDiskGiB(std::optional<int64_t> diskTotal, int configuredDiskGiB) {
  return diskTotal ? static_cast<int>(*diskTotal / (int64_t{1} << 30)) : configuredDiskGiB;
}

std::vector<int> expandOptions(int currentGiB) {
  std::vector<int> out;
  for (int n : VMManager::diskGiBOptions) {
    if (n > currentGiB) out.push_back(n);
  }
  return out;
}

QString gigabytesText(int gib) { return userText("%1 GB").arg(gib); }

}  // namespace tessal::app

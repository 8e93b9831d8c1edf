#include "settings_rules.h"

#include <QCoreApplication>
#include <algorithm>
#include <iterator>

#include "Models/traffic_format.h"
#include "derived_status.h"

namespace tessal::app {

namespace {

double gigabytes(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30); }

// Looked up as the page's other texts are, by their English text.
QString tr(const char* text) { return QCoreApplication::translate("HostingSettingsPage", text); }

}  // namespace

QString storageValueText(std::optional<int64_t> diskUsed, std::optional<int64_t> diskTotal,
                         std::optional<int64_t> fileCapacity, int configuredGiB) {
  const auto capacity = diskTotal ? diskTotal : fileCapacity;
  if (!capacity) return tr("%1 GB").arg(configuredGiB);
  if (!diskUsed) return tr("%1 GB capacity").arg(TrafficFormat::fixed(gigabytes(*capacity), 0));
  return tr("%1 of %2 GB").arg(TrafficFormat::fixed(gigabytes(*diskUsed), 1), TrafficFormat::fixed(gigabytes(*capacity), 0));
}

std::vector<int> storageExpandSizes(std::optional<int64_t> diskTotal, int configuredGiB) {
  const auto next = nextStorageStepGiB(diskTotal, configuredGiB);
  if (!next) return {};
  const auto* first = std::find(std::begin(VMManager::diskGiBOptions), std::end(VMManager::diskGiBOptions), *next);
  return {first, std::end(VMManager::diskGiBOptions)};
}

bool enginePendingRestart(const VMManager::State& vm, int configuredCPUs, int configuredMemoryMB,
                          std::optional<int> runningCPUs, std::optional<int> runningMemoryMB) {
  if (vm.kind != VMManager::State::running || !runningCPUs || !runningMemoryMB) return false;
  return *runningCPUs != configuredCPUs || *runningMemoryMB != configuredMemoryMB;
}

QString appVersionText(const QString& shortVersion, const QString& build) {
  return (shortVersion.isEmpty() ? QStringLiteral("dev") : shortVersion) + " (" +
         (build.isEmpty() ? QStringLiteral("0") : build) + ")";
}

}  // namespace tessal::app

#pragma once
// The settings pages' rules that are more than a binding: the storage
// row's text and its fallbacks, the sizes the storage can grow to, when
// the engine's new values wait for a restart, and the version text.

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "Stack/vm_manager.h"

namespace tessal::app {

// The storage row's value, GB being 2^30 bytes: "<used> of <capacity> GB"
// (one and no decimals) when both figures are known; "<capacity> GB
// capacity" from the sampled total, else the data disk file's size; else
// the configured size, "32 GB" (configuredGiB already holds the rule for a
// small or absent stored size, VMManager::configuredDiskGiB).
QString storageValueText(std::optional<int64_t> diskUsed, std::optional<int64_t> diskTotal,
                         std::optional<int64_t> fileCapacity, int configuredGiB);

// The sizes of VMManager::diskGiBOptions above the current one (the
// sampled total in whole GiB when known, else the configured size), in
// order; empty when the disk is at the largest.
std::vector<int> storageExpandSizes(std::optional<int64_t> diskTotal, int configuredGiB);

// True only while the runner runs with a processor count or memory size
// other than the stored ones; a start with the stored values clears it.
bool enginePendingRestart(const VMManager::State& vm, int configuredCPUs, int configuredMemoryMB,
                          std::optional<int> runningCPUs, std::optional<int> runningMemoryMB);

// "<short> (<build>)", with "dev" and "0" for a missing part.
QString appVersionText(const QString& shortVersion, const QString& build);

}  // namespace tessal::app

#pragma once
// The texts about the disk that holds the apps, as the device page and the
// hosting settings show them. That disk is the filesystem
// of the engine's data root; its figures come from the load sampler and
// are in decimal units, as the system card's own disk figures are.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace tessal::app {

// "<free> free of <total>" ("80 GB free of 252 GB"), or "unknown" while
// the engine has not said where its data lives.
QString engineStorageText(std::optional<int64_t> total, std::optional<int64_t> free);

// What the storage row stands for: the data root's disk and what the
// engine's image layers, volumes and build cache take of it (a
// container's written layer is not in that sum), each part only when known.
QString engineStorageNote(const std::optional<std::string>& dataRoot, std::optional<int64_t> appsUsed);

}  // namespace tessal::app

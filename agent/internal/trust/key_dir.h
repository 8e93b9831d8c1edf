#pragma once
// Trust folders: every ".pub" file of a folder is one trusted key, labelled
// with its file name.

#include <filesystem>
#include <vector>

#include "agent/internal/trust/bundle.h"
#include "common/error.h"

namespace tessal::trust {

// The ".pub" files (case-sensitive suffix, folders skipped) in ascending
// file-name order. A missing folder gives no entries; any other listing
// failure comes back as it is ("open <folder>: <why>"); an unreadable file
// gives "read <path>: <why>".
[[nodiscard]] Result<std::vector<KeyEntry>> loadFromDir(const std::filesystem::path& folder);

}  // namespace tessal::trust

#pragma once
// A zip archive of the regular files directly inside a folder, each at the
// archive's root under its own name (the folder's name is not stored).
// Written in-process with libarchive.

#include <filesystem>

#include "common/error.h"

namespace tessal::app {

// Creates or truncates archive. On failure the partial archive is removed.
// Errors: "zip <archive>: <reason>".
[[nodiscard]] Status zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace tessal::app

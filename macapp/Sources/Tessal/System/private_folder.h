#pragma once
// A folder for tokens and keys: created with mode 0700 (its missing parents
// with 0755). An existing folder is used as it is.

#include <filesystem>

#include "common/error.h"

namespace tessal::app {

// Errors: "mkdir <path>: <reason>".
[[nodiscard]] Status makePrivateFolder(const std::filesystem::path& path);

}  // namespace tessal::app

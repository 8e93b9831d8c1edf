#pragma once
// A folder for tokens and keys: created with mode 0700 (its missing parents
// with 0755). An existing folder must be a folder of this user, not a link
// to one; its mode is narrowed to 0700. Both are checked and set on the
// folder opened, never on its name.

#include <filesystem>

#include "common/error.h"

namespace tessal::app {

// Errors: "mkdir <path>: <reason>", "mkdir <path>: owned by uid <n>",
// "chmod <path>: <reason>".
[[nodiscard]] Status makePrivateFolder(const std::filesystem::path& path);

}  // namespace tessal::app

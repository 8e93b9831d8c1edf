#pragma once
// Adding a user to the helper's allow-list ("/etc/tessal/helper-callers", one
// uid per line): the list stays a root-owned 0644 regular file, replaced
// whole, and a uid already listed is not added again.

#include <sys/types.h>

#include <filesystem>

#include "common/error.h"

namespace tessal::helperinstall {

// Errors: "<path> is not a regular file", "open|read|write|rename <path>: ...".
[[nodiscard]] Status addCaller(const std::filesystem::path& list, uid_t uid);

}  // namespace tessal::helperinstall

#pragma once
// Reading a whole file into memory.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tessal {

// The file's whole content. Failures read "open <path>: <reason>" or
// "read <path>: <reason>" (see os_error.h).
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace tessal

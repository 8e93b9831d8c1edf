#pragma once
// Reading a whole file into memory.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tessal {

// The file's whole content. Failures read "open <path>: <reason>" or
// "read <path>: <reason>" (see os_error.h).
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

// The rest of a file already open (and checked) as fd, which stays open;
// path only names it in "read <path>: <reason>".
[[nodiscard]] Result<std::string> readOpenFile(int fd, const std::filesystem::path& path);

}  // namespace tessal

#pragma once
// Reading a whole file into memory.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/error.h"

namespace tessal {

// The file's whole content. Failures read "open <path>: <reason>" or
// "read <path>: <reason>" (see os_error.h).
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

// The rest of the content of a file already open (for callers that check the
// descriptor before they read), at most `limit` bytes. `path` only names the
// file in errors: "read <path>: <reason>", "read <path>: more than <limit>
// bytes".
[[nodiscard]] Result<std::string> readOpenFile(int fd, const std::string& path,
                                               size_t limit = std::numeric_limits<size_t>::max());

}  // namespace tessal

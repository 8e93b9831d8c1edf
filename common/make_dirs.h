#pragma once
// mkdir -p: creates a folder and any missing parents with the given mode
// (less the umask). An existing folder is success; anything else in the way
// fails with "mkdir <path>: not a directory".

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace tessal {

[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

}  // namespace tessal

#pragma once
// Replacing a file's whole content so that no reader ever sees a partial
// one: the bytes go to a new file under a temporary name in the same folder,
// created with its final mode before the first byte is written (O_EXCL, so
// never a file somebody else made), flushed to disk, then renamed over the
// target. On failure the temporary file is removed and the target is left
// as it was.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace tessal::app {

enum class WriteStep { create, write, sync, rename };

// Test seam: called before each step; a non-zero errno fails that step as
// if the system call had.
using WriteFault = std::function<int(WriteStep)>;

// Errors: "open|write|fsync|rename <path>: <reason>".
[[nodiscard]] Status replaceFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                 const WriteFault& fault = {});

}  // namespace tessal::app

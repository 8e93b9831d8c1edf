#pragma once
// Replacing a file's whole content so that no reader ever sees a partial
// one: the bytes go to a new file under a unique temporary name in the same
// folder, created with its final mode (less the umask) before the first byte
// is written (O_EXCL and O_NOFOLLOW, so never a file or link somebody else
// made), flushed to disk, then renamed over the target. On failure the
// temporary file is removed and the target is left as it was.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace tessal {

enum class WriteStep { create, write, sync, rename };

// Test seam: called before each step; a non-zero errno fails that step as
// if the system call had.
using WriteFault = std::function<int(WriteStep)>;

// Errors: "open|write|fsync|rename <path>: <reason>" (see os_error.h).
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                     const WriteFault& fault = {});

}  // namespace tessal

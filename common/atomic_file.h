#pragma once
// Replacing a file whole: a reader sees the old content or the new one,
// never a part, and a failure leaves the old file as it was.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

// Writes data to path + ".tmp" (created anew with mode, less the umask, never
// through a symlink), flushes it to disk and renames it over path. On any
// failure the temporary file is removed. Errors read "<op> <path>: <reason>"
// (see os_error.h).
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tessal

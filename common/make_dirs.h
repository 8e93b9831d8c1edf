#pragma once
// mkdir -p: creates a folder and any missing parents with the given mode
// (less the umask). An existing folder is success; anything else in the way
// fails with "mkdir <path>: not a directory".

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tessal {

[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

// Kind of the error of a path that holds a symbolic link.
inline constexpr Sentinel ErrSymlinkInPath{"symbolic link in path"};

// makeDirs for folders that someone else may be able to write into: the
// absolute path (lexically cleaned first) is walked from "/" one element at a
// time with openat(O_NOFOLLOW | O_DIRECTORY), missing elements are made with
// mkdirat, and the last folder is returned open for reading, so that its
// owner and mode can be changed through the descriptor. A symbolic link at
// any element fails with "\"<path up to the link>\" is a symbolic link" of
// kind ErrSymlinkInPath; other failures read "mkdir <path>: ..." or
// "open <path>: ...".
[[nodiscard]] Result<UniqueFd> openDirsNoFollow(std::string_view path, mode_t mode);

}  // namespace tessal

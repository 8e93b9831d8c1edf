#pragma once
// Reading a program out of the app bundle, a folder its user owns, for a copy
// that root will run. The user can put anything there, so only the bytes of
// the program itself may come out: the file is opened once, without following
// a symbolic link at its name, and must be a regular file linked only there
// (a second name could be a hard link to a file the user cannot read); every
// byte comes from that one descriptor, so nothing swapped in after the check
// is read.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::helperinstall {

// Larger is no program of ours.
inline constexpr size_t kMaxProgramBytes = 256u << 20;

// The content of <folder>/<name>; folderFd is that folder, opened. Errors:
// "<path> is missing", "<path> is a symbolic link", "<path> is not a regular
// file", "<path> has more than one link", "open|read <path>: <reason>" (also
// "read <path>: more than <n> bytes").
[[nodiscard]] Result<std::string> readBundleProgram(int folderFd, const std::string& folderPath,
                                                    std::string_view name);

}  // namespace tessal::helperinstall

/*
 * Opens one program relative to the bundle folder's descriptor and refuses anything but a regular
 * file with a single link. It then reads the bytes through that same descriptor, capped at
 * kMaxProgramBytes.
 */
#include "macapp/Sources/TessalHelperInstall/bundle_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/read_file.h"
#include "common/unique_fd.h"

namespace tessal::helperinstall {

Result<std::string> readBundleProgram(int folderFd, const std::string& folderPath, std::string_view name) {
  const std::string path = folderPath + "/" + std::string(name);
  // O_NONBLOCK: a fifo must not hold the installer up before it is refused.
  UniqueFd fd(::openat(folderFd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ENOENT and ELOOP get their own messages; ELOOP is what O_NOFOLLOW gives for a symbolic link.
  if (!fd) {
    if (errno == ENOENT) return fail(path + " is missing");
    if (errno == ELOOP) return fail(path + " is a symbolic link");
    return fail(osError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (st.st_nlink != 1) return fail(path + " has more than one link");

  return readOpenFile(fd.get(), path, kMaxProgramBytes);
}

}  // namespace tessal::helperinstall

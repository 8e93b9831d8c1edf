/*
 * readFile opens the file read-only and close-on-exec, wording a failure as an open error, and
 * hands the descriptor to readOpenFile; UniqueFd closes it on return. readOpenFile appends 8 KiB
 * reads until end of file, retrying on EINTR.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tessal {

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(osError("open", path.string(), errno));
  return readOpenFile(fd.get(), path);
}

Result<std::string> readOpenFile(int fd, const std::filesystem::path& path) {
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path.string(), errno));
    // A read of zero bytes is end of file; an empty file gives an empty string.
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tessal

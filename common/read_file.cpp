#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tessal {

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(osError("open", path.string(), errno));
  return readOpenFile(fd.get(), path.string());
}

Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit) {
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) return content;
    if (static_cast<size_t>(n) > limit - content.size()) {
      return fail(fmt::format("read {}: more than {} bytes", path, limit));
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tessal

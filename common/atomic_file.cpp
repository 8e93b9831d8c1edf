#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessal {
namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // A leftover of an interrupted write goes first, so the mode is ours.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", tmp, errno));
  Status done = writeAll(fd, data, tmp);
  if (done && ::fsync(fd) != 0) done = fail(osError("sync", tmp, errno));
  if (::close(fd) != 0 && done) done = fail(osError("close", tmp, errno));
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = fail(osError("rename", tmp, errno));
  if (!done) ::unlink(tmp.c_str());
  return done;
}

}  // namespace tessal

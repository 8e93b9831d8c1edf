#include "agent/internal/store/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tessal::store {

namespace {

Status narrow(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(osError("stat", path, errno));
  }
  // Only regular files of ours; a symlink or another user's file is left to
  // SQLite, which reports what it finds.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) == 0600) return {};
  if (::chmod(path.c_str(), 0600) != 0) return fail(osError("chmod", path, errno));
  return {};
}

}  // namespace

Status preparePrivateFiles(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return fail(osError("create", path, errno));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto st = narrow(path + suffix); !st) return st;
  }
  return {};
}

}  // namespace tessal::store

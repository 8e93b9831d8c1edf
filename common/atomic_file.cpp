#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal {

namespace {

std::atomic<unsigned> tempCounter{0};

// Opens a new file beside the target, retrying the rare name clash.
int createTemp(const std::filesystem::path& target, mode_t mode, std::string& tempPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                        std::to_string(tempCounter++) + ".tmp"))
                   .string();
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int injected(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : 0; }

}  // namespace

Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                       const WriteFault& fault) {
  std::string tempPath;
  int fd = -1;
  if (int err = injected(fault, WriteStep::create); err != 0) return fail(osError("open", target.string(), err));
  fd = createTemp(target, mode, tempPath);
  if (fd < 0) return fail(osError("open", tempPath, errno));

  auto abandon = [&](Error err) {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return fail(std::move(err));
  };

  if (int err = injected(fault, WriteStep::write); err != 0) return abandon(osError("write", tempPath, err));
  if (auto written = writeAll(fd, bytes, tempPath); !written) return abandon(written.error());
  if (int err = injected(fault, WriteStep::sync); err != 0) return abandon(osError("fsync", tempPath, err));
  if (::fsync(fd) != 0) return abandon(osError("fsync", tempPath, errno));
  ::close(fd);

  int err = injected(fault, WriteStep::rename);
  if (err == 0 && ::rename(tempPath.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tempPath.c_str());
    return fail(osError("rename", target.string(), err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tessal

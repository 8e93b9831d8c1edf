/*
 * Replaces a file so that readers see either its old contents or all of the new ones. The bytes go
 * to a hidden temp file beside the target. commit syncs that file, closes it, renames it over the
 * target and then syncs the directory. Calls must run in order: create, then any number of write
 * calls, then commit. A failed step unlinks the temp file and leaves the object without a
 * descriptor, so later write and commit calls fail with EBADF. An optional WriteFault hook can
 * force an errno at any step, and writeFileAtomic runs the whole sequence for one buffer.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal {

namespace {

// Shared by the whole process and atomic, so concurrent creations in one process get distinct
// names; the pid in the name separates processes.
std::atomic<unsigned> tempCounter{0};

// Opens a new file beside the target, retrying the rare name clash.
int createTemp(const std::filesystem::path& target, mode_t mode, std::string& tempPath) {
  // Only EEXIST retries; any other error returns -1 at once with errno set. After 100 clashes it
  // returns -1 and errno is still EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For target dir/config.json in pid 1234 with the counter at 5, this gives
    // dir/.config.json.1234.5.tmp; O_EXCL turns a clash into EEXIST, and O_NOFOLLOW refuses a
    // symlink at that name.
    tempPath = (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                        std::to_string(tempCounter++) + ".tmp"))
                   .string();
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A null hook injects nothing; a non-zero return is used as the errno for that step.
int injected(const WriteFault& fault, WriteStep step) { return fault ? fault(step) : 0; }

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, mode_t mode, WriteFault fault) {
  // An injected create failure names the target, since no temp path exists yet.
  if (int err = injected(fault, WriteStep::create); err != 0) return fail(osError("open", target.string(), err));
  std::string tempPath;
  UniqueFd fd(createTemp(target, mode, tempPath));
  if (!fd) return fail(osError("open", tempPath, errno));
  return AtomicFile(target, std::move(tempPath), std::move(fd), std::move(fault));
}

AtomicFile::AtomicFile(std::filesystem::path target, std::string tempPath, UniqueFd fd, WriteFault fault)
    : target_(std::move(target)), tempPath_(std::move(tempPath)), fd_(std::move(fd)), fault_(std::move(fault)) {}

// The moved-from object's temp path is emptied.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tempPath_(std::exchange(other.tempPath_, {})),
      fd_(std::move(other.fd_)),
      fault_(std::move(other.fault_)) {}

// An object dropped before commit still holds its descriptor, so its temp file is unlinked and the
// error is discarded.
AtomicFile::~AtomicFile() {
  if (fd_) (void)abandon(Error(""));
}

Status AtomicFile::abandon(Error err) {
  fd_.reset();
  ::unlink(tempPath_.c_str());
  return fail(std::move(err));
}

Status AtomicFile::write(std::string_view bytes) {
  if (!fd_) return fail(osError("write", tempPath_, EBADF));
  if (int err = injected(fault_, WriteStep::write); err != 0) return abandon(osError("write", tempPath_, err));
  if (auto written = writeAll(fd_.get(), bytes, tempPath_); !written) return abandon(written.error());
  return {};
}

Status AtomicFile::commit() {
  if (!fd_) return fail(osError("fsync", tempPath_, EBADF));
  if (int err = injected(fault_, WriteStep::sync); err != 0) return abandon(osError("fsync", tempPath_, err));
  if (::fsync(fd_.get()) != 0) return abandon(osError("fsync", tempPath_, errno));
  // release empties fd_ whether or not close succeeds, so a repeated commit fails with EBADF
  // instead of renaming again.
  if (::close(fd_.release()) != 0) {
    ::unlink(tempPath_.c_str());
    return fail(osError("close", tempPath_, errno));
  }
  int err = injected(fault_, WriteStep::rename);
  // An injected rename error skips the real rename but takes the same cleanup path.
  if (err == 0 && ::rename(tempPath_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tempPath_.c_str());
    return fail(osError("rename", target_.string(), err));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                       const WriteFault& fault) {
  auto file = AtomicFile::create(target, mode, fault);
  if (!file) return fail(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace tessal

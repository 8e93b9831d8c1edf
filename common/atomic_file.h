#pragma once
// Replacing a file's whole content so that no reader ever sees a partial
// one: the bytes go to a new file under a unique temporary name in the same
// folder, created with its final mode (less the umask) before the first byte
// is written (O_EXCL and O_NOFOLLOW, so never a file or link somebody else
// made), flushed to disk, then renamed over the target. On failure the
// temporary file is removed and the target is left as it was.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tessal {

enum class WriteStep { create, write, sync, rename };

// Test seam: called before each step; a non-zero errno fails that step as
// if the system call had.
using WriteFault = std::function<int(WriteStep)>;

// The streaming form, for content too large to hold in memory (downloads):
// create, write any number of pieces, commit. A file dropped before its
// commit, or whose write or commit failed, leaves nothing behind.
class AtomicFile {
 public:
  // Errors: "open <path>: <reason>".
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode,
                                                 WriteFault fault = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // Errors: "write <temporary path>: <reason>".
  [[nodiscard]] Status write(std::string_view bytes);
  // Flushes and renames over the target. Errors: "fsync <temporary path>:
  // <reason>", "rename <path>: <reason>".
  [[nodiscard]] Status commit();

 private:
  AtomicFile(std::filesystem::path target, std::string tempPath, UniqueFd fd, WriteFault fault);
  Status abandon(Error err);

  std::filesystem::path target_;
  std::string tempPath_;
  UniqueFd fd_;
  WriteFault fault_;
};

// Errors: "open|write|fsync|rename <path>: <reason>" (see os_error.h).
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                     const WriteFault& fault = {});

}  // namespace tessal

#pragma once
// File steps of the host-service driver. Every file it writes goes through
// the atomic writer of common/ (a new temporary file beside it, renamed into
// place), so a reader never sees a partial file and a planted link is never
// written through.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::system {

// Whether the file changed: a file holding exactly `bytes` only gets its
// mode set. Errors are those of writeFileAtomic and "chmod <path>: ...".
[[nodiscard]] Result<bool> writeIfDifferent(const std::string& path, std::string_view bytes, mode_t mode);

// The lower-case hex SHA-256 of the file's content.
[[nodiscard]] Result<std::string> fileSHA256(const std::string& path);

// A regular file with at least one execute bit.
bool isExecutable(const std::string& path);

// Creates "<path>" write-only with `mode`, refusing an existing file and a
// symbolic link; the descriptor, or "open <path>: ...".
[[nodiscard]] Result<int> createExclusive(const std::string& path, mode_t mode);

// Streaming SHA-256 giving lower-case hex.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex();

 private:
  alignas(64) unsigned char state_[128];
};

}  // namespace tessal::system

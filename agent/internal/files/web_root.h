#pragma once
// File operations confined to one folder. Every path is resolved from a
// descriptor of the root with openat2(RESOLVE_BENEATH): a symbolic link, or
// "..", that would lead out of the root fails the operation with "path
// escapes root" instead of being followed. Links that stay inside are
// followed; a link is itself deleted, never its target.
//
// Paths are relative to the root, "/"-separated and already cleaned
// (confine.h); "" is the root itself. Error texts name the absolute path,
// e.g. "open /var/lib/tessal/x/a: no such file or directory".

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tessal::files {

struct DirEntry {
  std::string name;
  struct stat st {};  // of the entry itself (a link is not followed)
};

class WebRoot {
 public:
  // Opens the root, which must be a folder (created with its parents, 0755,
  // when `create` and it is missing).
  [[nodiscard]] static Result<WebRoot> open(const std::string& root, bool create);
  ~WebRoot();
  WebRoot(WebRoot&& other) noexcept;
  WebRoot& operator=(WebRoot&&) = delete;

  // mkdir -p beneath the root (0755).
  [[nodiscard]] Status makeDirs(const std::string& rel);
  // The folder's entries sorted by name; one whose details cannot be read
  // is left out.
  [[nodiscard]] Result<std::vector<DirEntry>> list(const std::string& rel);
  [[nodiscard]] Result<struct stat> stat(const std::string& rel);
  // The whole file, when it is a regular file of at most maxBytes; else
  // "cannot download a directory" / "file too large (<n> bytes)".
  [[nodiscard]] Result<std::string> read(const std::string& rel, int64_t maxBytes);
  // Creates (0644) or replaces the file's content.
  [[nodiscard]] Status write(const std::string& rel, std::string_view bytes);
  // Removes the entry and, for a folder, everything below it; a missing
  // entry is no error.
  [[nodiscard]] Status removeAll(const std::string& rel);

 private:
  WebRoot(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  [[nodiscard]] Result<int> openBeneath(const std::string& rel, int flags, mode_t mode = 0);
  std::string abs(const std::string& rel) const;
  Error osFailure(std::string_view op, const std::string& rel, int err) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace tessal::files

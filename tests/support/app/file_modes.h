#pragma once
// Permission checks for the tests of files and folders that must be private.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tessal::app::testing {

// The permission bits of the path itself (a symbolic link is not followed).
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's umask for a scope and puts the old one back, also when
// a failed assertion ends the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace tessal::app::testing

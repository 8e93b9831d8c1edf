#pragma once
// For a child process of a test: a system file (/etc/passwd, /etc/group)
// read with other contents by this process alone, through a private mount
// namespace, so the system's own lookups see a user or group the test
// needs. Needs root; header-only.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tessal::testsupport {

// False when the namespace or the mount could not be made.
inline bool mountFilePrivately(const char* over, const std::string& text) {
  const std::string path = ::testing::TempDir() + "private-file-" + std::to_string(::getpid());
  std::ofstream(path) << text;
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount(path.c_str(), over, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path.c_str());
  return mounted;
}

}  // namespace tessal::testsupport

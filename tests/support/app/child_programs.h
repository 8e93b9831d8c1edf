#pragma once
// Small programs for the tests of the app's child processes: an executable
// script written into a fake bundle, and whether a process id is gone.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessal::app::testing {

inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Reaped (or never there): a zombie still counts as present.
inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace tessal::app::testing

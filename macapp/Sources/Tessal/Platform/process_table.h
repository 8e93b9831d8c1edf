#pragma once
// The process table from /proc: every process id, a process's executable
// path, its short name, its argument list and its user ids. Every read tolerates a process
// that ends during the scan (it reads as absent).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessal::app {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<pid_t> allPIDs() const;
  // /proc/<pid>/exe; a trailing " (deleted)" is dropped, so a program whose
  // file was replaced still reads as its path.
  virtual std::optional<std::string> executablePath(pid_t pid) const;
  // comm: at most 15 bytes.
  virtual std::optional<std::string> processName(pid_t pid) const;
  // cmdline: the arguments, the program name first.
  virtual std::optional<std::vector<std::string>> arguments(pid_t pid) const;
  // The real and effective user ids ("Uid:" in status).
  struct UserIds {
    uid_t real;
    uid_t effective;
  };
  virtual std::optional<UserIds> userIds(pid_t pid) const;

  static ProcessTable& system();

  // Tests point it at a tree of their own; "/proc" otherwise.
  explicit ProcessTable(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

}  // namespace tessal::app

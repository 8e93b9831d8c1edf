#pragma once
// The process table as a test may act on it: this test program's own
// descendants only, so that whatever a test's rule matched by mistake, it
// could never end or wait on a process outside the test.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Platform/process_table.h"

namespace tessal::app::testing {

class OwnProcessTable : public ProcessTable {
 public:
  std::vector<pid_t> allPIDs() const override {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
          found.push_back(child);
          parents.push_back(child);
        }
      }
    }
    return found;
  }
};

}  // namespace tessal::app::testing

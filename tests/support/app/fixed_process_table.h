#pragma once
// A process table of fixed entries, for the rules that pick processes out of
// it. An entry's user ids are this process's own unless a test sets others.

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process_table.h"

namespace tessal::app::testing {

class FixedTable final : public ProcessTable {
 public:
  struct Entry {
    std::optional<std::string> exe;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> args;
    std::optional<UserIds> ids = UserIds{::geteuid(), ::geteuid()};
  };
  std::map<pid_t, Entry> entries;

  std::vector<pid_t> allPIDs() const override {
    std::vector<pid_t> out;
    for (const auto& [pid, e] : entries) out.push_back(pid);
    return out;
  }
  std::optional<std::string> executablePath(pid_t pid) const override { return entries.at(pid).exe; }
  std::optional<std::string> processName(pid_t pid) const override { return entries.at(pid).name; }
  std::optional<std::vector<std::string>> arguments(pid_t pid) const override { return entries.at(pid).args; }
  std::optional<UserIds> userIds(pid_t pid) const override { return entries.at(pid).ids; }
};

}  // namespace tessal::app::testing

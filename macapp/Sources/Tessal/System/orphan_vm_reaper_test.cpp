/*
 * Tests the orphan VM rules against FixedTable, a process table that serves fixed entries. One
 * test runs single-process cases through isTessalVM. The other checks which process IDs orphanPIDs
 * reports or skips.
 */
#include "System/orphan_vm_reaper.h"

#include <gtest/gtest.h>

#include <map>

namespace tessal::app {
namespace {

// A process table of fixed entries.
class FixedTable final : public ProcessTable {
 public:
  // A nullopt field stands for a value that cannot be read from that process.
  struct Entry {
    std::optional<std::string> exe;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> args;
  };
  // Because the map is ordered, allPIDs lists IDs in ascending order, and the expected vectors
  // below depend on that.
  std::map<pid_t, Entry> entries;

  std::vector<pid_t> allPIDs() const override {
    std::vector<pid_t> out;
    for (const auto& [pid, e] : entries) out.push_back(pid);
    return out;
  }
  // at() throws for an unknown ID, so the cases only ask about IDs they have added.
  std::optional<std::string> executablePath(pid_t pid) const override { return entries.at(pid).exe; }
  std::optional<std::string> processName(pid_t pid) const override { return entries.at(pid).name; }
  std::optional<std::vector<std::string>> arguments(pid_t pid) const override { return entries.at(pid).args; }
};

using Args = std::vector<std::string>;

TEST(OrphanVMReaperTest, RunnerRule) {
  // The disk is already in clean form because the cleaned argument is compared against it
  // unchanged.
  const std::string disk = "/home/u/Library/Application Support/tessalapp.macapp/docker-data.img";
  struct Case {
    const char* name;
    FixedTable::Entry entry;
    std::optional<std::string> ourDisk;
    bool runner;
  };
  // The cases cover the following: a bundle path matches even with no disk known; a runner
  // elsewhere needs our disk; "./", "x/.." and "//" in the argument still match after cleaning;
  // "--disk" with no value after it fails; the bundle suffix must end the path; an unreadable path
  // falls back to the process name.
  const Case cases[] = {
      {"in a bundle, any arguments", {"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM"}}, disk, true},
      {"in a bundle, no disk known", {"/x/Tessal.app/Contents/Helpers/TessalVM", {}, {}}, std::nullopt, true},
      {"elsewhere, our disk", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--disk", disk}}, disk, true},
      {"elsewhere, our disk written loosely", {"/opt/TessalVM", "TessalVM",
        Args{"TessalVM", "--disk", "/home/u/Library/./Application Support/x/../tessalapp.macapp//docker-data.img"}}, disk, true},
      {"elsewhere, another disk", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--disk", "/tmp/other.img"}}, disk, false},
      {"elsewhere, --disk last", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--disk"}}, disk, false},
      {"elsewhere, no disk known", {"/opt/TessalVM", "TessalVM", Args{"TessalVM", "--disk", disk}}, std::nullopt, false},
      {"elsewhere, arguments unreadable", {"/opt/TessalVM", "TessalVM", std::nullopt}, disk, false},
      {"other program with our disk", {"/usr/bin/qemu", "qemu", Args{"qemu", "--disk", disk}}, disk, false},
      {"bundle path not at the end", {"/x/Tessal.app/Contents/Helpers/TessalVM2", "TessalVM2", Args{"x"}}, disk, false},
      {"path unreadable, named TessalVM, our disk", {std::nullopt, "TessalVM", Args{"TessalVM", "--disk", disk}}, disk, true},
      {"path unreadable, other name", {std::nullopt, "sleep", Args{"TessalVM", "--disk", disk}}, disk, false},
      {"nothing readable", {std::nullopt, std::nullopt, std::nullopt}, disk, false},
  };
  // Each case is a single process, ID 100, in a fresh table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedTable table;
    table.entries[100] = c.entry;
    EXPECT_EQ(orphan_vm_reaper::isTessalVM(table, 100, c.ourDisk), c.runner);
  }
}

TEST(OrphanVMReaperTest, IdsZeroAndOneAndTheExcludedAreNeverReported) {
  FixedTable table;
  FixedTable::Entry runner{"/x/Tessal.app/Contents/Helpers/TessalVM", "TessalVM", Args{"TessalVM"}};
  // IDs 0 and 1 match the rule yet are skipped, and ID 9 is not a runner.
  for (pid_t pid : {0, 1, 7, 8}) table.entries[pid] = runner;
  table.entries[9] = {"/bin/sleep", "sleep", Args{"sleep"}};
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, std::nullopt, std::nullopt), (std::vector<pid_t>{7, 8}));
  // Excluding ID 8 leaves only 7.
  EXPECT_EQ(orphan_vm_reaper::orphanPIDs(table, 8, std::nullopt), (std::vector<pid_t>{7}));
}

}  // namespace
}  // namespace tessal::app

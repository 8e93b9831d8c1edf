/*
 * Finds processes that look like the app's VM runner and ends them. isTessalVM decides for one
 * process. orphanPIDs applies it to every process ID except 0, 1 and an excluded one. reap runs
 * that scan off the calling thread and sends SIGTERM to each process found. Two seconds later it
 * rechecks each one and sends SIGKILL to any that still match, waits half a second, and returns
 * how many were found.
 */
#include "System/orphan_vm_reaper.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/cleanpath.h"

namespace tessal::app::orphan_vm_reaper {

namespace {

constexpr std::string_view kBundleSuffix = "Tessal.app/Contents/Helpers/TessalVM";
constexpr std::string_view kRunnerName = "TessalVM";

// True only when ourDisk is known, the arguments can be read, and the first "--disk" has a value
// whose cleaned path equals ourDisk. ourDisk itself is compared as given, without cleaning.
bool holdsDataDisk(const ProcessTable& table, pid_t pid, const std::optional<std::string>& ourDisk) {
  if (!ourDisk) return false;
  auto args = table.arguments(pid);
  if (!args) return false;
  auto disk = std::find(args->begin(), args->end(), "--disk");
  if (disk == args->end() || disk + 1 == args->end()) return false;
  return cleanPath(*(disk + 1)) == *ourDisk;
}

}  // namespace

// An executable path ending in the bundle suffix is enough on its own. A TessalVM found anywhere
// else must also hold our disk. When the path cannot be read, the process name stands in for it,
// and the disk is still required.
bool isTessalVM(const ProcessTable& table, pid_t pid, const std::optional<std::string>& ourDisk) {
  auto path = table.executablePath(pid);
  if (!path) {
    auto name = table.processName(pid);
    return name && *name == kRunnerName && holdsDataDisk(table, pid, ourDisk);
  }
  // The check uses ends_with, so a helper named TessalVM2 inside the bundle does not match.
  if (path->ends_with(kBundleSuffix)) return true;
  if (std::filesystem::path(*path).filename() == kRunnerName) return holdsDataDisk(table, pid, ourDisk);
  return false;
}

std::vector<pid_t> orphanPIDs(const ProcessTable& table, std::optional<pid_t> exclude,
                              const std::optional<std::string>& ourDisk) {
  std::vector<pid_t> found;
  for (pid_t pid : table.allPIDs()) {
    // Process IDs 0 and 1 are never reported, even when they match the rule.
    if (pid <= 1 || (exclude && pid == *exclude)) continue;
    if (isTessalVM(table, pid, ourDisk)) found.push_back(pid);
  }
  return found;
}

Task<int> reap(Scheduler& scheduler, const ProcessTable& table, std::optional<pid_t> exclude,
               std::optional<std::string> ourDisk, Cancel cancel) {
  // The table is captured by reference, so it must outlive the coroutine. exclude and ourDisk are
  // copied into the lambda.
  auto scan = [&table, exclude, ourDisk] { return orphanPIDs(table, exclude, ourDisk); };
  std::vector<pid_t> found = co_await scheduler.runOffThread(std::move(scan));
  // When nothing is found, reap returns 0 without sleeping.
  if (found.empty()) co_return 0;
  for (pid_t pid : found) ::kill(pid, SIGTERM);
  // Each found process gets two seconds to exit on SIGTERM before it is checked again.
  co_await scheduler.sleepFor(std::chrono::seconds(2), cancel);
  auto finish = [&table, found, ourDisk] {
    for (pid_t pid : found) {
      // kill with signal 0 only checks that the process still exists. The rule is applied again
      // because the ID may now belong to another process.
      if (::kill(pid, 0) == 0 && isTessalVM(table, pid, ourDisk)) ::kill(pid, SIGKILL);
    }
  };
  co_await scheduler.runOffThread(std::move(finish));
  co_await scheduler.sleepFor(std::chrono::milliseconds(500), cancel);
  // The count is of the processes found, not of those that actually exited.
  co_return static_cast<int>(found.size());
}

}  // namespace tessal::app::orphan_vm_reaper

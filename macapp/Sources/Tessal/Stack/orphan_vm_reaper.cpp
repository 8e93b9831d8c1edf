/*
 * Finds and ends VM runner processes that serve this home's relay socket. It does this by handing
 * the shared stray-process search and ending a match rule built from isTessalVM.
 */
#include "Stack/orphan_vm_reaper.h"

#include "Stack/stray_processes.h"

namespace tessal::app::orphan_vm_reaper {

namespace {

constexpr std::string_view kRunnerName = "TessalVM";

stray_processes::Match runnerOn(std::string ourSocket) {
  // The socket path is moved into the closure, so the rule keeps its own copy for as long as the
  // search or the reap task holds it.
  return [ourSocket = std::move(ourSocket)](const ProcessTable& table, pid_t pid) {
    return isTessalVM(table, pid, ourSocket);
  };
}

}  // namespace

bool isTessalVM(const ProcessTable& table, pid_t pid, const std::string& ourSocket) {
  if (!stray_processes::runs(table, pid, kRunnerName)) return false;
  auto args = table.arguments(pid);
  // Unreadable arguments mean no match, even for a program with the runner's name.
  return args && stray_processes::namesPath(*args, "--docker-sock", ourSocket);
}

std::vector<pid_t> orphanPIDs(const ProcessTable& table, std::optional<pid_t> exclude, const std::string& ourSocket) {
  return stray_processes::find(table, runnerOn(ourSocket), exclude);
}

Task<int> reap(Scheduler& scheduler, const ProcessTable& table, std::optional<pid_t> exclude, std::string ourSocket,
               Cancel cancel) {
  return stray_processes::end(scheduler, table, runnerOn(std::move(ourSocket)), exclude, std::move(cancel));
}

}  // namespace tessal::app::orphan_vm_reaper

#pragma once
// Runners of this app left over from an earlier app process: a VM runner
// keeps running (and keeps its Docker relay socket) when the app that
// started it dies. Found in the process table and ended with SIGTERM, then SIGKILL for
// those still there that still are runners. Each runner is held by a pidfd
// from before it was last checked to the SIGKILL, so a signal never reaches
// a process that reused its id meanwhile.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/process_table.h"
#include "Core/scheduler.h"

namespace tessal::app::orphan_vm_reaper {

// A runner outside a bundle counts when it serves our relay socket
// (--docker-sock). ourSocket: that path, lexically normalised; none when
// unknown.
bool isTessalVM(const ProcessTable& table, pid_t pid, const std::optional<std::string>& ourSocket);

// Ids 0 and 1 and the excluded id are never reported.
std::vector<pid_t> orphanPIDs(const ProcessTable& table, std::optional<pid_t> exclude,
                              const std::optional<std::string>& ourSocket);

// SIGTERM, 2 s, SIGKILL to those left, 0.5 s; the number held. Scans run
// off the main thread; 0 at once when none is found. A cancel during the
// 2 s ends the reap there, without SIGKILL; during the 0.5 s it goes
// straight on.
Task<int> reap(Scheduler& scheduler, const ProcessTable& table, std::optional<pid_t> exclude,
               std::optional<std::string> ourSocket, Cancel cancel);

}  // namespace tessal::app::orphan_vm_reaper

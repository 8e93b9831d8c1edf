#pragma once
// Runners of this home left over from an earlier app process: a VM runner
// keeps running (and keeps its Docker relay socket) when the app that
// started it dies. A runner is this home's when it serves this home's relay
// socket; only this user's count (stray_processes.h), and they end as that
// file describes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/process_table.h"
#include "Core/scheduler.h"

namespace tessal::app::orphan_vm_reaper {

// A program named TessalVM that serves our relay socket (--docker-sock),
// wherever it lies. ourSocket: that path, lexically normalised.
bool isTessalVM(const ProcessTable& table, pid_t pid, const std::string& ourSocket);

// This user's runners on our socket; ids 0 and 1 and the excluded id are
// never reported.
std::vector<pid_t> orphanPIDs(const ProcessTable& table, std::optional<pid_t> exclude, const std::string& ourSocket);

// Ends them (stray_processes::end); the number held.
Task<int> reap(Scheduler& scheduler, const ProcessTable& table, std::optional<pid_t> exclude, std::string ourSocket,
               Cancel cancel);

}  // namespace tessal::app::orphan_vm_reaper

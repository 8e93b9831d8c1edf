#pragma once
// Programs of the app left over from an earlier app process (an agent, a VM
// runner), found in the process table and ended. Only this user's count: run
// as root, the app must never end another user's hosting. Each is held by a
// pidfd from before it was last checked to its last signal, so a signal
// never reaches a process that reused its id meanwhile.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/cancel.h"
#include "Core/scheduler.h"
#include "Platform/process_table.h"

namespace tessal::app::stray_processes {

// Whether a process is one of those sought, as the table reads it. Called
// off the main thread.
using Match = std::function<bool(const ProcessTable& table, pid_t pid)>;

// The program is `name`: its executable's file name, or its short name when
// the executable cannot be read (a name over 15 bytes never matches that).
// A script counts as its interpreter.
bool runs(const ProcessTable& table, pid_t pid, std::string_view name);

// The argument after `flag`, lexically normalised, is `path` (normalised
// already). An empty path or a flag without a value never matches.
bool namesPath(const std::vector<std::string>& args, std::string_view flag, const std::string& path);

// Processes whose real and effective user ids are this process's effective
// one and that match; never ids 0 and 1, this process or the excluded id.
std::vector<pid_t> find(const ProcessTable& table, const Match& match, std::optional<pid_t> exclude);

// SIGTERM to each found, now; the number signalled. Does not wait.
int terminate(const ProcessTable& table, const Match& match, std::optional<pid_t> exclude);

// SIGTERM to each found, up to 2 s for them to end, SIGKILL to those left
// that still match, then a wait of up to 5 s until they are gone; the number
// held. Scans and the last wait run off the main thread; 0 at once when none
// is found. A cancel during the 2 s ends it there, without SIGKILL.
Task<int> end(Scheduler& scheduler, const ProcessTable& table, Match match, std::optional<pid_t> exclude,
              Cancel cancel);

}  // namespace tessal::app::stray_processes

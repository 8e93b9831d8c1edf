#pragma once
// Running a child program with a deadline and its output captured, for the
// platform tools the agent drives (launchctl, the docker tool).
//
// The child gets standard input from /dev/null (or the given input through a
// pipe) and no descriptor above standard error, not even one this process
// got from whatever started it; it runs in a process group of its own; on the deadline or a stop request the whole group is killed.
// The call returns once the child has exited: a grandchild that keeps the
// output open (a daemon that forgot to detach) cannot hold it up.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal {

struct ProcessOptions {
  std::chrono::milliseconds timeout{30000};
  // Added to (or replacing names in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // False: the child's environment is `env` alone, nothing of this process's.
  bool inheritEnv = true;
  // Standard error goes to `output` too, interleaved as written.
  bool combineOutput = false;
  // Written to the child's standard input, which is then closed. A child
  // that exits without reading it all is no failure of the call.
  std::optional<std::string> input;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it (SIGKILL after the deadline or a stop)
  std::string output;  // standard output (and error, when combined)
  std::string errorOutput;

  // Success for exit status 0; else "exit status <n>" or "signal: <name>"
  // (e.g. "signal: killed"), as Go words a failed command.
  [[nodiscard]] Status exitStatus() const;
};

// Runs argv[0] (searched in PATH when it holds no "/") and waits for it.
// Fails only when the program cannot be started, in Go's wording:
// `exec: "x": executable file not found in $PATH`, "fork/exec /x: <reason>".
// A program killed on the deadline or a stop comes back with signal SIGKILL.
[[nodiscard]] Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                                               std::stop_token stop = {});

// Starts a long-running child without waiting for it: standard input is
// inherited, standard output and error go to /dev/null, no other descriptor
// is passed on, signals start at their defaults. The caller owns the returned pid (signal it, reap it with
// waitpid). Fails like runProcess when the program cannot be started.
[[nodiscard]] Result<pid_t> startProcess(const std::vector<std::string>& argv,
                                         const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace tessal

#pragma once
// A child program of the app (the agent, the VM runner, the opener of a
// page): standard input from /dev/null, standard output and error into a log
// file emptied at start (or the app's own when the log cannot be opened), and
// no other descriptor. Its
// end is watched through a pidfd on the main thread's event loop and reported
// there once, unless the owner released or left it first: a stopped, replaced
// or left child ends unreported, yet is still reaped while the app runs.

#include <sys/types.h>

#include <QSocketNotifier>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tessal::app {

struct ChildSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  // Emptied (or created with default permissions) at launch.
  std::optional<std::filesystem::path> logFile;
  // Set on top of the app's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Descriptors the owner keeps, given instead of /dev/null and the log
  // (output takes standard output and error); -1 for none.
  int standardInput = -1;
  int output = -1;
  // In a session of its own, so that what ends the app's terminal or process
  // group (Ctrl-C, a hang-up) never reaches it.
  bool ownSession = false;
  // Sent SIGTERM by the kernel when the app ends, however it ends (a crash,
  // SIGKILL): for what the app's own life bounds (the agent, the VM runner).
  // The signal is tied to the launching thread, the main one.
  bool endsWithApp = false;
};

// A regular file this user may execute (a program the bundle must carry).
bool isExecutableFile(const std::filesystem::path& path);

class ChildProcess {
 public:
  // The termination status: the exit code, or the signal number for a
  // death by signal. The reference identifies the ended process.
  using ExitHandler = std::function<void(ChildProcess& ended, int status)>;

  // Main thread only. Errors: "launch <path>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> launch(const ChildSpec& spec, ExitHandler onExit);

  // Drops the handler, then sends SIGTERM when the child still runs, and
  // keeps reaping it in the background. Never waits.
  static void release(std::unique_ptr<ChildProcess> child);
  // Drops the handler and lets the child run on, never signalled: what the
  // app started for the user outlives the app.
  static void leave(std::unique_ptr<ChildProcess> child);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !ended_; }

 private:
  ChildProcess(pid_t pid, UniqueFd pidFd, ExitHandler onExit);
  void onReadable();
  // Unreported from now on; deletes itself once the end is seen.
  static void abandon(std::unique_ptr<ChildProcess> child, int signal);

  pid_t pid_;
  UniqueFd pidFd_;
  ExitHandler onExit_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool ended_ = false;
  bool released_ = false;
};

}  // namespace tessal::app

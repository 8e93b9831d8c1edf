#pragma once
// Runs the VM runner as a child of the app that never outlives it: its settings (CPUs, memory) in
// the user defaults, the runner's command line with its output in "vm.log", the Docker relay socket's
// private folder, readiness when that socket (one of ours) appears, a
// bounded budget of automatic restarts, runners left by an earlier app, and
// the guest's address from the lease file. Main thread only.
//
// Delayed work (the restart after 3 s, the start after a reap, the readiness
// wait) belongs to the start that scheduled it: a stop or a newer start in
// between makes it do nothing.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/cancel.h"
#include "Platform/child_process.h"
#include "common/engine_access.h"
#include "Platform/docker_engine.h"
#include "Platform/mac_info.h"
#include "Core/places.h"
#include "Platform/process_table.h"
#include "Core/scheduler.h"
#include "Core/user_defaults.h"

namespace tessal::app {

class VMManager {
 public:
  struct State {
    enum Kind { stopped, starting, running, failed } kind = stopped;
    std::string message;  // for failed
    // For failed: the runner could not use the host's engine, for this
    // reason (message names it, in the user's words).
    std::optional<EngineAccess> engine;
    // For engine: this user, their groups and the engine's socket as that
    // check found them, so that reading the state looks nothing up.
    EngineUser engineUser;
    bool operator==(const State&) const = default;
  };

  struct Environment {
    Places places;
    UserDefaults& defaults;
    Scheduler& scheduler;
    const ProcessTable& processes = ProcessTable::system();
    std::function<MacInfo()> facts = [] { return MacInfo::current(); };
    // The relay (relay_socket.h) unless a test names another socket.
    std::optional<std::string> dockerSocketPath;
    // TESSAL_DHCP_LEASES, else "dhcpd_leases" in the app folder.
    std::optional<std::filesystem::path> leaseFile;
  };

  explicit VMManager(Environment env);
  ~VMManager();

  void start();
  void stop();
  // Ends leftover runners (not the owned one), waits 0.8 s, then starts.
  void reapOrphansAndStart();

  const State& state() const { return state_; }
  const std::string& dockerSocketPath() const { return dockerSocketPath_; }
  std::function<void(const State&)> onStateChange;
  std::function<void()> onOrphanConflict;
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  // What the running runner was started with.
  std::optional<int> runningCPUs() const { return runningCPUs_; }
  std::optional<int> runningMemoryMB() const { return runningMemoryMB_; }

  // Settings.
  static int cpuCap(const MacInfo& info);
  static int memoryCapMB(const MacInfo& info);
  int configuredCPUs() const;
  int configuredMemoryMB() const;
  std::vector<int> cpuOptions() const;
  std::vector<int> memoryOptionsMB() const;
  [[nodiscard]] Status setCPUs(int n);
  [[nodiscard]] Status setMemoryMB(int n);

  // The runner and the guest. There is no data disk: the host's engine
  // keeps its own data.
  std::optional<std::filesystem::path> vmBinaryPath() const;
  const std::filesystem::path& leaseFile() const { return leaseFile_; }
  std::optional<std::string> guestIPAddress() const;
  std::optional<std::string> hostGatewayIP() const;

  // The runner's command line after the program name.
  std::vector<std::string> runnerArguments(const std::filesystem::path& kernel,
                                           const std::filesystem::path& initrd) const;

 private:
  void setState(State state);
  void onExit(ChildProcess& ended, int status);
  bool canAutoRestart();
  Task<void> waitUntilReady(uint64_t generation, Cancel cancel);
  Task<void> restartLater(uint64_t generation, Cancel cancel);
  Task<void> reapThenStart(uint64_t generation, std::optional<pid_t> exclude, Cancel cancel);

  Environment env_;
  std::string dockerSocketPath_;
  std::filesystem::path leaseFile_;
  State state_;
  std::unique_ptr<ChildProcess> process_;
  std::optional<int> runningCPUs_;
  std::optional<int> runningMemoryMB_;
  bool autoReapedOnce_ = false;
  std::deque<ContinuousClock::time_point> recentAutoRestarts_;
  uint64_t generation_ = 0;
  CancelScope scope_;
};

}  // namespace tessal::app

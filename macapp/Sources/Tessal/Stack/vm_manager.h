#pragma once
// Runs the VM runner as a child of the app: its settings (CPUs, memory,
// data-disk size) in the user defaults, the sparse data disk, the runner's
// command line with its output in "vm.log", the Docker relay socket's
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
  static constexpr int diskGiBOptions[] = {32, 64, 128, 256};
  static int cpuCap(const MacInfo& info);
  static int memoryCapMB(const MacInfo& info);
  int configuredCPUs() const;
  int configuredMemoryMB() const;
  int configuredDiskGiB() const;
  std::vector<int> cpuOptions() const;
  std::vector<int> memoryOptionsMB() const;
  [[nodiscard]] Status setCPUs(int n);
  [[nodiscard]] Status setMemoryMB(int n);
  [[nodiscard]] Status requestDiskGiB(int n);

  // The data disk and the guest.
  std::filesystem::path dataDiskPath() const;
  std::optional<int64_t> dataDiskCapacityBytes() const;
  std::optional<int64_t> dataDiskAllocatedBytes() const;
  std::optional<std::filesystem::path> vmBinaryPath() const;
  const std::filesystem::path& leaseFile() const { return leaseFile_; }
  std::optional<std::string> guestIPAddress() const;
  std::optional<std::string> hostGatewayIP() const;

  // Creates the sparse disk or grows it to the setting; never shrinks it.
  // Errors: "Could not create the data disk file", "mkdir|open|truncate <path>: ...".
  [[nodiscard]] Result<std::filesystem::path> ensureDataDisk();

  // The runner's command line after the program name.
  std::vector<std::string> runnerArguments(const std::filesystem::path& kernel, const std::filesystem::path& initrd,
                                           const std::filesystem::path& disk) const;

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

/*
 * Drives one VM runner child process through the stopped, starting, running and failed states, and
 * reports each change through setState to onStateChange. start looks for leftover runners on the
 * same relay socket, finds the runner and the kernel and initrd in the bundle, makes the app and
 * relay folders, launches the child, then polls for the relay socket. onExit picks either a
 * delayed restart or a final failure. Each start or stop bumps generation_, and every delayed
 * coroutine compares the generation it was handed before acting, so work from a superseded start
 * does nothing. CPU and memory settings are kept in the user defaults and clamped to caps derived
 * from the Mac's cores and memory.
 */
#include "Stack/vm_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Platform/docker_engine.h"
#include "Stack/guest_lease.h"
#include "Stack/orphan_vm_reaper.h"
#include "Stack/own_socket.h"
#include "Stack/relay_socket.h"
#include "common/cleanpath.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

// Keys in the user defaults. A stored value of zero or less reads as "not set" in configuredCPUs
// and configuredMemoryMB.
constexpr const char* kCPUsKey = "tessal.vm.cpus";
constexpr const char* kMemoryKey = "tessal.vm.memoryMB";

// A non-empty TESSAL_DHCP_LEASES wins. An empty one is treated as unset and falls back to the app
// folder.
std::filesystem::path defaultLeaseFile(const Places& places) {
  const char* env = std::getenv("TESSAL_DHCP_LEASES");
  if (env != nullptr && *env != '\0') return env;
  return places.appFolder() / "dhcpd_leases";
}

}  // namespace

// An Environment without an explicit socket or lease file gets the app's relay socket path and the
// default lease file, resolved once here.
VMManager::VMManager(Environment env)
    : env_(std::move(env)),
      dockerSocketPath_(env_.dockerSocketPath.value_or(relaySocketPath(env_.places).string())),
      leaseFile_(env_.leaseFile.value_or(defaultLeaseFile(env_.places))) {}

// Hands any owned runner to ChildProcess::release, as start and stop do, so that destroying the
// manager does not simply drop it.
VMManager::~VMManager() { ChildProcess::release(std::move(process_)); }

// Notifies on every call without comparing to the previous state, so callers avoid redundant calls
// (see stop).
void VMManager::setState(State state) {
  state_ = std::move(state);
  if (onStateChange) onStateChange(state_);
}

// Settings.

int VMManager::cpuCap(const MacInfo& info) { return info.cpuCores - 2 > 1 ? info.cpuCores - 2 : 2; }

// Half the physical memory, truncated to whole GiB, in MB. For example 16 GB gives 8*1024=8192.
// Anything at or below 3072 becomes 4096, so 4 GB gives 2048 and then 4096, and 7 GB gives 3.5,
// truncated to 3072, and then 4096.
int VMManager::memoryCapMB(const MacInfo& info) {
  int half = static_cast<int>(info.physicalMemoryGB * 0.5) * 1024;
  return half > 3072 ? half : 4096;
}

// The CPU cap is cores minus two, but at least 2: 8 cores give 6, and 3 cores give 1, which
// becomes 2. Stored values above the cap are cut to it, and unset values give 2.
int VMManager::configuredCPUs() const {
  auto stored = env_.defaults.integer(kCPUsKey);
  if (stored <= 0) return 2;
  return static_cast<int>(std::min<int64_t>(stored, cpuCap(env_.facts())));
}

// Clamped to [2048, cap]. The max() keeps the upper bound from falling below the lower one, which
// std::clamp requires.
int VMManager::configuredMemoryMB() const {
  auto stored = env_.defaults.integer(kMemoryKey);
  if (stored <= 0) return 4096;
  return static_cast<int>(std::clamp<int64_t>(stored, 2048, std::max(2048, memoryCapMB(env_.facts()))));
}

// Only the fixed steps that fit under the cap. With cap 6 this gives {2, 4, 6}.
std::vector<int> VMManager::cpuOptions() const {
  int cap = cpuCap(env_.facts());
  std::vector<int> out;
  for (int n : {2, 4, 6, 8, 10, 12}) {
    if (n <= cap) out.push_back(n);
  }
  return out;
}

// With a cap of 8192 MB this gives 2048, 4096, 6144 and 8192.
std::vector<int> VMManager::memoryOptionsMB() const {
  int cap = memoryCapMB(env_.facts());
  std::vector<int> out;
  for (int gib : {2, 4, 6, 8, 12, 16, 24, 32}) {
    if (gib * 1024 <= cap) out.push_back(gib * 1024);
  }
  return out;
}

// Clamps to [1, cap] before storing. Reads through configuredCPUs clamp again, so a later, smaller
// cap still applies.
Status VMManager::setCPUs(int n) {
  return env_.defaults.set(kCPUsKey, static_cast<int64_t>(std::min(std::max(n, 1), cpuCap(env_.facts()))));
}

// Stores at least 2048 and at most the cap. The cap is never below 4096, so the bounds cannot
// cross.
Status VMManager::setMemoryMB(int n) {
  return env_.defaults.set(kMemoryKey, static_cast<int64_t>(std::min(std::max(n, 2048), memoryCapMB(env_.facts()))));
}

// Runner and guest.

std::optional<std::filesystem::path> VMManager::vmBinaryPath() const {
  // Returns nullopt unless the bundled helper exists and is executable, which start reports as a
  // missing runtime.
  auto path = env_.places.bundleHelpers() / "TessalVM";
  if (!isExecutableFile(path)) return std::nullopt;
  return path;
}

// Reads the lease file fresh on every call. An unreadable or missing file gives nullopt.
std::optional<std::string> VMManager::guestIPAddress() const {
  auto text = readFile(leaseFile_);
  if (!text) return std::nullopt;
  return guestAddressInLeases(*text);
}

// Derived only from the guest's address. The peer test expects the guest's address with its last
// part replaced by 1.
std::optional<std::string> VMManager::hostGatewayIP() const {
  auto guest = guestIPAddress();
  if (!guest) return std::nullopt;
  return gatewayOf(*guest);
}

std::vector<std::string> VMManager::runnerArguments(const std::filesystem::path& kernel,
                                                    const std::filesystem::path& initrd) const {
  // Twelve arguments, one value after each flag. CPUs and memory are read from the settings at
  // call time.
  return {"--kernel", kernel.string(), "--initrd", initrd.string(), "--cmdline", "console=hvc0",
          "--cpus", std::to_string(configuredCPUs()), "--mem", std::to_string(configuredMemoryMB()),
          "--docker-sock", dockerSocketPath_};
}

// Start and stop.

void VMManager::start() {
  // A second start while starting or running is ignored and bumps nothing.
  if (state_.kind == State::starting || state_.kind == State::running) return;
  // Invalidates any pending readiness wait, restart or reap-then-start from an earlier start.
  ++generation_;
  // A runner still owned after a failure (a readiness time-out) must not
  // share the relay socket with a new one.
  ChildProcess::release(std::move(process_));

  // Matches leftover runners against the normalised socket path, so differently written paths to
  // the same socket still count.
  if (!orphan_vm_reaper::orphanPIDs(env_.processes, std::nullopt, cleanPath(dockerSocketPath_)).empty()) {
    // The first conflict is resolved by reaping, which calls start again afterwards. If runners
    // are still there on that second pass, autoReapedOnce_ is set and the conflict is reported
    // instead.
    if (!autoReapedOnce_) {
      autoReapedOnce_ = true;
      reapOrphansAndStart();
      return;
    }
    setState({State::failed, "Tessal's connection to the engine from a previous session (TessalVM) is still running."});
    if (onOrphanConflict) onOrphanConflict();
    return;
  }
  auto binary = vmBinaryPath();
  if (!binary) {
    setState({State::failed, "VM-Runtime nicht im App-Bundle"});
    return;
  }
  auto images = env_.places.bundleResources() / "vm";
  auto kernel = images / "Image";
  std::optional<std::filesystem::path> initrd;
  // The first name that exists wins, with initramfs.img preferred. An error from exists counts as
  // absent instead of throwing.
  for (const char* name : {"initramfs.img", "initramfs-virt"}) {
    std::error_code ec;
    if (std::filesystem::exists(images / name, ec)) {
      initrd = images / name;
      break;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(kernel, ec) || !initrd) {
    setState({State::failed, "VM-Image nicht im App-Bundle"});
    return;
  }
  // No data disk: the host's engine keeps its own data. The app folder,
  // where the relay folder and the log may lie, is made first.
  if (auto folder = env_.places.ensureAppFolder(); !folder) {
    setState({State::failed, folder.error().message()});
    return;
  }
  if (auto relay = ensureRelayFolder(dockerSocketPath_); !relay) {
    setState({State::failed, "The folder of the Docker relay socket is not usable: " + relay.error().message()});
    return;
  }
  // Recorded as runningCPUs_/runningMemoryMB_ only once the launch has succeeded.
  int cpus = configuredCPUs();
  int memory = configuredMemoryMB();
  ChildSpec spec{.executable = *binary,
                 .arguments = runnerArguments(kernel, *initrd),
                 .logFile = env_.places.appFolder() / "vm.log",
                 .environment = {{"TESSAL_DHCP_LEASES", leaseFile_.string()}},
                 .endsWithApp = true};
  // onExit receives the ended child so that exits of released runners can be told apart from the
  // owned one's.
  auto child = ChildProcess::launch(spec, [this](ChildProcess& ended, int status) { onExit(ended, status); });
  if (!child) {
    setState({State::failed, child.error().message()});
    return;
  }
  process_ = std::move(*child);
  runningCPUs_ = cpus;
  runningMemoryMB_ = memory;
  setState({State::starting, {}});
  // Polling is tied to this start's generation and the manager's cancel scope.
  waitUntilReady(generation_, scope_.token());
}

// The generation bump makes any pending restart, reap-then-start or readiness wait return without
// acting.
void VMManager::stop() {
  ++generation_;
  ChildProcess::release(std::move(process_));
  runningCPUs_.reset();
  runningMemoryMB_.reset();
  // Avoids a repeated stopped notification, since setState never compares.
  if (state_.kind != State::stopped) setState({State::stopped, {}});
}

void VMManager::reapOrphansAndStart() {
  std::optional<pid_t> exclude;
  // After a failed start the owned runner may still exist. It is kept out of the reap.
  if (process_) exclude = process_->pid();
  reapThenStart(generation_, exclude, scope_.token());
}

// Waits 800 ms after the reap before starting. It gives up if cancelled or if a stop or newer
// start changed the generation in between.
Task<void> VMManager::reapThenStart(uint64_t generation, std::optional<pid_t> exclude, Cancel cancel) {
  auto ourSocket = cleanPath(dockerSocketPath_);
  co_await orphan_vm_reaper::reap(env_.scheduler, env_.processes, exclude, std::move(ourSocket), cancel);
  if (cancel.cancelled()) co_return;
  bool slept = co_await env_.scheduler.sleepFor(800ms, cancel);
  if (!slept) co_return;
  if (generation != generation_) co_return;
  start();
}

// Checks every 500 ms up to 120 times, so the start fails about 60 s after launch. It stops early
// when the generation or the state has moved on.
Task<void> VMManager::waitUntilReady(uint64_t generation, Cancel cancel) {
  for (int check = 0; check < 120; ++check) {
    if (generation != generation_ || state_.kind != State::starting) co_return;
    // Readiness clears the restart record and re-arms the one automatic reap, so a later failure
    // gets the full budget again.
    if (isOwnSocket(dockerSocketPath_)) {
      recentAutoRestarts_.clear();
      autoReapedOnce_ = false;
      setState({State::running, {}});
      co_return;
    }
    bool slept = co_await env_.scheduler.sleepFor(500ms, cancel);
    if (!slept) co_return;
  }
  // Reports a time-out only if no stop, newer start or exit has changed things meanwhile.
  if (generation == generation_ && state_.kind == State::starting) {
    setState({State::failed, "VM-Docker nicht erreichbar (Timeout)"});
  }
}

// The runner's end.

bool VMManager::canAutoRestart() {
  // Forgets restarts 120 s old or older and allows one more while fewer than 3 remain. A fourth
  // exit within two minutes therefore stops the cycle.
  auto now = env_.scheduler.continuousNow();
  std::erase_if(recentAutoRestarts_, [now](auto t) { return now - t >= 120s; });
  return recentAutoRestarts_.size() < 3;
}

void VMManager::onExit(ChildProcess& ended, int status) {
  // A runner that was released by a stop or a new start may still end later. Its exit is ignored
  // here.
  if (process_.get() != &ended) return;
  // The ended child may go now: its notifier is deleted later.
  process_.reset();
  runningCPUs_.reset();
  runningMemoryMB_.reset();
  // An engine this user cannot use stays so until somebody acts: a restart
  // would fail the same way, so none is made.
  if (auto engine = engineAccessOfExitStatus(status)) {
    EngineUser user = currentEngineUser();
    const QString cause = engineAdvice(*engine, user).cause;
    setState({State::failed, cause.toStdString(), engine, std::move(user)});
    return;
  }
  if (canAutoRestart()) {
    // Recorded before the restart is scheduled, so it counts toward the budget even if the restart
    // is later skipped.
    recentAutoRestarts_.push_back(env_.scheduler.continuousNow());
    setState({State::failed, "VM exited (code " + std::to_string(status) + ") \u2014 restarting\u2026"});
    restartLater(generation_, scope_.token());
  } else {
    setState({State::failed, "VM keeps exiting (code " + std::to_string(status) +
                                 ") \u2014 stopped after repeated restarts. Use Resume to retry."});
  }
}

// After 3 s it starts again, unless cancelled, superseded, or a runner is already owned again.
Task<void> VMManager::restartLater(uint64_t generation, Cancel cancel) {
  bool slept = co_await env_.scheduler.sleepFor(3s, cancel);
  if (!slept) co_return;
  if (generation != generation_ || process_) co_return;
  start();
}

}  // namespace tessal::app

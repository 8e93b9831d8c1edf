#include "Stack/orphan_vm_reaper.h"

#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/cleanpath.h"
#include "common/unique_fd.h"

namespace tessal::app::orphan_vm_reaper {

namespace {

constexpr std::string_view kBundleSuffix = "Tessal.app/Contents/Helpers/TessalVM";
constexpr std::string_view kRunnerName = "TessalVM";

bool holdsRelaySocket(const ProcessTable& table, pid_t pid, const std::optional<std::string>& ourSocket) {
  if (!ourSocket) return false;
  auto args = table.arguments(pid);
  if (!args) return false;
  auto socket = std::find(args->begin(), args->end(), "--docker-sock");
  if (socket == args->end() || socket + 1 == args->end()) return false;
  return cleanPath(*(socket + 1)) == *ourSocket;
}

}  // namespace

bool isTessalVM(const ProcessTable& table, pid_t pid, const std::optional<std::string>& ourSocket) {
  auto path = table.executablePath(pid);
  if (!path) {
    auto name = table.processName(pid);
    return name && *name == kRunnerName && holdsRelaySocket(table, pid, ourSocket);
  }
  if (path->ends_with(kBundleSuffix)) return true;
  if (std::filesystem::path(*path).filename() == kRunnerName) return holdsRelaySocket(table, pid, ourSocket);
  return false;
}

std::vector<pid_t> orphanPIDs(const ProcessTable& table, std::optional<pid_t> exclude,
                              const std::optional<std::string>& ourSocket) {
  std::vector<pid_t> found;
  for (pid_t pid : table.allPIDs()) {
    if (pid <= 1 || (exclude && pid == *exclude)) continue;
    if (isTessalVM(table, pid, ourSocket)) found.push_back(pid);
  }
  return found;
}

namespace {

// A found runner and the pidfd that holds it.
struct HeldRunner {
  pid_t pid;
  UniqueFd pidfd;
};

// The runners of orphanPIDs, each held, then checked again.
std::vector<HeldRunner> holdOrphans(const ProcessTable& table, std::optional<pid_t> exclude,
                                    const std::optional<std::string>& ourSocket) {
  std::vector<HeldRunner> held;
  for (pid_t pid : orphanPIDs(table, exclude, ourSocket)) {
    UniqueFd fd(::pidfd_open(pid, 0));
    // Checked again once held: the id may have passed to another program
    // between the scan and the open.
    if (fd && isTessalVM(table, pid, ourSocket)) held.push_back({pid, std::move(fd)});
  }
  return held;
}

}  // namespace

Task<int> reap(Scheduler& scheduler, const ProcessTable& table, std::optional<pid_t> exclude,
               std::optional<std::string> ourSocket, Cancel cancel) {
  auto scan = [&table, exclude, ourSocket] { return holdOrphans(table, exclude, ourSocket); };
  std::vector<HeldRunner> held = co_await scheduler.runOffThread(std::move(scan));
  if (held.empty()) co_return 0;
  for (const auto& runner : held) (void)::pidfd_send_signal(runner.pidfd.get(), SIGTERM, nullptr, 0);
  bool graceOver = co_await scheduler.sleepFor(std::chrono::seconds(2), cancel);
  // Whoever cancelled wants the reap over, not hurried to its hardest step.
  if (!graceOver) co_return static_cast<int>(held.size());
  auto finish = [&table, &held, ourSocket] {
    for (const auto& runner : held) {
      if (isTessalVM(table, runner.pid, ourSocket)) (void)::pidfd_send_signal(runner.pidfd.get(), SIGKILL, nullptr, 0);
    }
  };
  co_await scheduler.runOffThread(std::move(finish));
  co_await scheduler.sleepFor(std::chrono::milliseconds(500), cancel);
  co_return static_cast<int>(held.size());
}

}  // namespace tessal::app::orphan_vm_reaper

/*
 * Finds this user's processes that a caller's Match accepts, then signals them through pidfds.
 * find scans the table and filters it; hold opens a pidfd for each id found and runs the same
 * checks again, so terminate and end signal only what hold returned. end scans off the thread and
 * sends SIGTERM, then polls every kLook for up to kGrace. After that it goes off the thread again
 * to SIGKILL the survivors that still qualify and waits up to kLastWait for them.
 */
#include "Stack/stray_processes.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/cleanpath.h"
#include "common/unique_fd.h"

namespace tessal::app::stray_processes {

namespace {

using namespace std::chrono_literals;

// With kLook at 100 ms, the grace loop in end sleeps at most 20 times: waited runs 0, 100, …, 1900
// ms.
constexpr auto kGrace = 2s;
constexpr auto kLook = 100ms;
constexpr auto kLastWait = 5s;

// A process whose ids the table cannot give counts as another user's; both the real and the
// effective id must equal this process's effective id.
bool ofThisUser(const ProcessTable& table, pid_t pid) {
  auto ids = table.userIds(pid);
  const uid_t self = ::geteuid();
  return ids && ids->real == self && ids->effective == self;
}

// The owner check comes first, so match is never called for another user's process.
bool qualifies(const ProcessTable& table, const Match& match, pid_t pid) {
  return ofThisUser(table, pid) && match(table, pid);
}

// A found process and the pidfd that holds it.
struct Held {
  pid_t pid;
  UniqueFd pidfd;
};

// The processes of find, each held, then checked again.
std::vector<Held> hold(const ProcessTable& table, const Match& match, std::optional<pid_t> exclude) {
  std::vector<Held> held;
  for (pid_t pid : find(table, match, exclude)) {
    // pidfd_open fails for an id that has already gone, and such an id is dropped here without
    // being signalled.
    UniqueFd fd(::pidfd_open(pid, 0));
    // Checked again once held: the id may have passed to another program
    // between the scan and the open.
    if (fd && qualifies(table, match, pid)) held.push_back({pid, std::move(fd)});
  }
  return held;
}

// A pidfd reads as ready once its process has ended.
bool ended(const Held& process) {
  // A zero time-out makes this a check, not a wait.
  pollfd ready{process.pidfd.get(), POLLIN, 0};
  // Only 1 counts as ended: 0 (still running) and -1 (poll error) both read as not ended.
  return ::poll(&ready, 1, 0) == 1;
}

// True for an empty vector too.
bool allEnded(const std::vector<Held>& held) { return std::ranges::all_of(held, ended); }

// Blocks until every held process has ended or the time is up.
void waitUntilEnded(const std::vector<Held>& held, std::chrono::milliseconds bound) {
  // The steady clock keeps a wall-clock change from stretching or cutting the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Rebuilt on each pass: a pidfd stays readable once its process ends, so keeping it in the set
    // would make poll return at once forever.
    std::vector<pollfd> left;
    for (const auto& process : held) {
      if (!ended(process)) left.push_back({process.pidfd.get(), POLLIN, 0});
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Ends when nothing is left to wait for or the bound has passed.
    if (left.empty() || remaining <= 0ms) return;
    (void)::poll(left.data(), left.size(), static_cast<int>(remaining.count()));
  }
}

}  // namespace

bool runs(const ProcessTable& table, pid_t pid, std::string_view name) {
  if (auto path = table.executablePath(pid)) return std::filesystem::path(*path).filename() == name;
  auto shortName = table.processName(pid);
  return shortName && *shortName == name;
}

// Only the first occurrence of flag is looked at; a later repeat is ignored.
bool namesPath(const std::vector<std::string>& args, std::string_view flag, const std::string& path) {
  if (path.empty()) return false;
  auto at = std::find(args.begin(), args.end(), flag);
  // The at + 1 check keeps a flag given as the last argument from being dereferenced past the end.
  return at != args.end() && at + 1 != args.end() && cleanPath(*(at + 1)) == path;
}

std::vector<pid_t> find(const ProcessTable& table, const Match& match, std::optional<pid_t> exclude) {
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  for (pid_t pid : table.allPIDs()) {
    // Ids 0 and 1 are never candidates, nor is this process itself.
    if (pid <= 1 || pid == self || (exclude && pid == *exclude)) continue;
    if (qualifies(table, match, pid)) found.push_back(pid);
  }
  return found;
}

// The count is of processes held, those with a pidfd that passed the second check, whether or not
// the signal call succeeded.
int terminate(const ProcessTable& table, const Match& match, std::optional<pid_t> exclude) {
  auto held = hold(table, match, exclude);
  for (const auto& process : held) (void)::pidfd_send_signal(process.pidfd.get(), SIGTERM, nullptr, 0);
  return static_cast<int>(held.size());
}

Task<int> end(Scheduler& scheduler, const ProcessTable& table, Match match, std::optional<pid_t> exclude,
              Cancel cancel) {
  // match is captured by reference to end's own copy, which lives in the coroutine frame across
  // the await.
  auto scan = [&table, &match, exclude] { return hold(table, match, exclude); };
  std::vector<Held> held = co_await scheduler.runOffThread(std::move(scan));
  const int count = static_cast<int>(held.size());
  if (held.empty()) co_return 0;
  for (const auto& process : held) (void)::pidfd_send_signal(process.pidfd.get(), SIGTERM, nullptr, 0);
  // allEnded is checked before each sleep, so the loop stops as soon as every held process has
  // gone.
  for (auto waited = 0ms; waited < kGrace && !allEnded(held); waited += kLook) {
    // Whoever cancelled wants it over, not hurried to its hardest step.
    if (!co_await scheduler.sleepFor(kLook, cancel)) co_return count;
  }
  // qualifies is run again before SIGKILL, so a held process that no longer matches after the
  // grace is left alive.
  auto finish = [&table, &match, &held] {
    for (const auto& process : held) {
      if (!ended(process) && qualifies(table, match, process.pid)) {
        (void)::pidfd_send_signal(process.pidfd.get(), SIGKILL, nullptr, 0);
      }
    }
    // Waits on every held process, including one spared above, so that one can hold this wait for
    // the full kLastWait.
    waitUntilEnded(held, kLastWait);
  };
  // Runs off the thread because waitUntilEnded blocks in poll.
  co_await scheduler.runOffThread(std::move(finish));
  co_return count;
}

}  // namespace tessal::app::stray_processes

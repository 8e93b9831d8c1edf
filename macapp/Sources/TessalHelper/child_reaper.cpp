#include "macapp/Sources/TessalHelper/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tessal::helper {

namespace {

// How often a child without a pidfd (or the whole lot, without an eventfd)
// is looked at.
constexpr int kReaperFallbackPollMs = 200;

int openReaperPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ChildReaper::ChildReaper()
    : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this](std::stop_token stop) { run(stop); }) {}

ChildReaper::~ChildReaper() {
  thread_.request_stop();
  wake();
  thread_.join();
}

ChildReaper::Ended ChildReaper::watch(pid_t pid) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    watched_.push_back({pid, UniqueFd(openReaperPidfd(pid)), ended});
  }
  wake();
  return ended;
}

void ChildReaper::wake() {
  if (!wakeup_) return;
  const uint64_t one = 1;
  (void)!::write(wakeup_.get(), &one, sizeof one);
}

void ChildReaper::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    bool fallback = !wakeup_;
    if (wakeup_) fds.push_back({wakeup_.get(), POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (const Watched& child : watched_) {
        if (child.pidfd) {
          fds.push_back({child.pidfd.get(), POLLIN, 0});
        } else {
          fallback = true;
        }
      }
    }
    if (::poll(fds.data(), fds.size(), fallback ? kReaperFallbackPollMs : -1) < 0 && errno != EINTR) {
      ::usleep(kReaperFallbackPollMs * 1000);
    }
    if (wakeup_) {
      uint64_t count = 0;
      (void)!::read(wakeup_.get(), &count, sizeof count);
    }
    // Waiting for a child of ours that has not been waited for is safe by
    // pid: it keeps its pid until then.
    std::lock_guard lock(mu_);
    std::erase_if(watched_, [](const Watched& child) {
      const pid_t done = ::waitpid(child.pid, nullptr, WNOHANG);
      if (done != child.pid && !(done < 0 && errno == ECHILD)) return false;
      child.ended->store(true);
      return true;
    });
  }
}

}  // namespace tessal::helper

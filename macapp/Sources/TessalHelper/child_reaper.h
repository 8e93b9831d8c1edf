#pragma once
// Waits for the helper's long-lived children (wireguard-go) as they end, on
// a thread of its own, so that a stopped or crashed one never lingers as a
// zombie until the next request. Each child is watched through a pidfd;
// where none can be had it is looked at again every fraction of a second.
// Only the children handed to watch() are ever waited for: the short-lived
// tools that runProcess waits for itself stay its own.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tessal::helper {

class ChildReaper {
 public:
  // True once the child has ended and was waited for.
  using Ended = std::shared_ptr<const std::atomic<bool>>;

  ChildReaper();
  // Stops the thread; children still running are left as they are.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // `pid` is a child of this process that nobody has waited for yet.
  Ended watch(pid_t pid);

 private:
  struct Watched {
    pid_t pid;
    UniqueFd pidfd;  // empty when pidfd_open failed
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void run(std::stop_token stop);
  void wake();

  UniqueFd wakeup_;  // an eventfd: a new child or the stop
  std::mutex mu_;
  std::vector<Watched> watched_;
  std::jthread thread_;  // last: started once the rest exists
};

}  // namespace tessal::helper

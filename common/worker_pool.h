#pragma once
// Threads for a relay's connections and copies, kept for the next connection
// when idle. A newly created thread waits behind busy ones for the
// scheduler's first slice, which on a loaded host adds milliseconds to every
// request; a parked thread wakes at once. Each job gets a thread of its own:
// a job never waits for another to finish, so two copies that feed each
// other both run.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessal {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30));
  // Idle threads end at once, busy ones after their job.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle thread, or on a new one when none is idle. Throws
  // std::system_error (and drops the job) when no thread can be made.
  void run(std::move_only_function<void()> job);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> jobs;  // not yet taken by a thread
    size_t waiting = 0;                                 // idle threads that will take one each
    bool closing = false;
  };
  static void work(const std::shared_ptr<State>& state, std::chrono::seconds idleLimit);

  std::chrono::seconds idleLimit_;
  std::shared_ptr<State> state_;
};

}  // namespace tessal

/*
 * Runs named threads and waits for them under one deadline. Each thread sets its own slot in the
 * shared ended vector under the mutex and notifies. waitUntil reads those slots to name the tasks
 * still running, and the destructor reads them to choose between join and detach.
 */
#include "common/bounded_tasks.h"

namespace tessal {

BoundedTasks::~BoundedTasks() {
  std::vector<bool> ended;
  {
    std::lock_guard lock(shared_->mu);
    // The flags are copied under the lock and the join happens outside it, so tasks that are
    // ending can still take the mutex to mark themselves.
    ended = shared_->ended;
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (ended[i]) {
      threads_[i].join();
    } else {
      threads_[i].detach();
    }
  }
}

void BoundedTasks::start(std::string name, std::function<void()> body) {
  size_t index;
  {
    std::lock_guard lock(shared_->mu);
    // The slot index equals the task's position in names_ and threads_, since each start appends
    // exactly one entry to each.
    index = shared_->ended.size();
    shared_->ended.push_back(false);
  }
  names_.push_back(std::move(name));
  // The thread holds the shared state, so a detached task can still mark
  // its end after the group is gone.
  threads_.emplace_back([shared = shared_, index, body = std::move(body)] {
    body();
    std::lock_guard lock(shared->mu);
    shared->ended[index] = true;
    shared->changed.notify_all();
  });
}

std::vector<std::string> BoundedTasks::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  auto allEnded = [&] {
    for (bool e : shared_->ended) {
      if (!e) return false;
    }
    return true;
  };
  // The predicate is tested first, so an empty group, or one whose tasks have all ended, returns
  // at once even when the deadline has already passed.
  shared_->changed.wait_until(lock, deadline, allEnded);
  std::vector<std::string> running;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!shared_->ended[i]) running.push_back(names_[i]);
  }
  return running;
}

}  // namespace tessal

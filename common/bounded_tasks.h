#pragma once
// Threads started under a name and waited for together, with one deadline
// for all of them: a shutdown that must end in bounded time even when a task
// does not see its stop request in time. Tasks that outlive the wait are
// detached when the group goes; the caller must then not free what they use
// (the agent's entry ends the process instead).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessal {

class BoundedTasks {
 public:
  BoundedTasks() = default;
  // Joins the tasks that have ended and detaches the others.
  ~BoundedTasks();
  BoundedTasks(const BoundedTasks&) = delete;
  BoundedTasks& operator=(const BoundedTasks&) = delete;

  // Runs body on a thread of its own.
  void start(std::string name, std::function<void()> body);

  // Waits until every task has ended or the deadline has passed; the names
  // of the tasks still running, in start order.
  std::vector<std::string> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<bool> ended;  // by start order
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
};

}  // namespace tessal

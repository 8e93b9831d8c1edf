/*
 * Runs pushed jobs one at a time, in push order, on its own thread.
 */
#include "Core/serial_queue.h"

namespace tessal::app {

SerialQueue::SerialQueue() : thread_([this](std::stop_token stop) { run(stop); }) {}

SerialQueue::~SerialQueue() {
  // The stop must be set before waking the thread; otherwise its wait predicate sees neither a job
  // nor a stop and sleeps again.
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialQueue::run(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !jobs_.empty() || stop.stop_requested(); });
      // A stop still runs what was queued before it.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with the lock released, so a push from another thread or from the job itself
    // does not block.
    job();
  }
}

}  // namespace tessal::app

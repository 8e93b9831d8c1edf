#include "common/serial_queue.h"

#include <utility>

namespace tessal {

SerialQueue::SerialQueue(Clock& clock) : clock_(clock), worker_([this](std::stop_token stop) { run(stop); }) {}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::stop() {
  if (!worker_.joinable()) return;
  // The stop also cuts a sleep towards a due time short (see run).
  worker_.request_stop();
  worker_.join();
  std::multimap<Clock::SteadyTime, std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(work_);
  }
}

void SerialQueue::drain() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  stop();
}

void SerialQueue::post(std::move_only_function<void()> work) { postAfter({}, std::move(work)); }

void SerialQueue::postAfter(std::chrono::steady_clock::duration delay, std::move_only_function<void()> work) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    return;  // work is destroyed here, outside the lock
  }
  work_.emplace(clock_.steadyNow() + delay, std::move(work));
  // A sleeping worker re-reads the earliest due time.
  if (wake_ != nullptr) wake_->request_stop();
  cv_.notify_one();
}

void SerialQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    bool due = !work_.empty() && work_.begin()->first <= clock_.steadyNow();
    if (stop.stop_requested()) {
      if (!draining_ || !due) return;
    } else if (work_.empty()) {
      cv_.wait(lock, stop, [&] { return !work_.empty(); });
      continue;
    } else if (!due) {
      std::stop_source wake;
      wake_ = &wake;
      auto dueAt = work_.begin()->first;
      lock.unlock();
      {
        std::stop_callback onStop(stop, [&] { wake.request_stop(); });
        clock_.sleepUntil(dueAt, wake.get_token());
      }
      lock.lock();
      wake_ = nullptr;
      continue;
    }
    auto work = std::move(work_.begin()->second);
    work_.erase(work_.begin());
    lock.unlock();
    work();
    work = nullptr;  // what the work holds is released outside the lock
    lock.lock();
  }
}

}  // namespace tessal

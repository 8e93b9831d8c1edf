/*
 * Runs each job on its own detached thread, and lets finished threads wait up to idleLimit for a
 * next job. The pool and every thread share one State through a shared_ptr, so State outlives the
 * pool while threads still run. Its counter of parked threads decides whether run wakes one or
 * starts a new thread.
 */
#include "common/worker_pool.h"

#include <thread>

namespace tessal {

WorkerPool::WorkerPool(std::chrono::seconds idleLimit)
    : idleLimit_(idleLimit), state_(std::make_shared<State>()) {}

// Only flags closing and wakes parked threads; it does not join. A thread still takes queued jobs
// while closing and leaves once the queue is empty.
WorkerPool::~WorkerPool() {
  std::lock_guard hold(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

void WorkerPool::run(std::move_only_function<void()> job) {
  std::unique_lock hold(state_->mu);
  state_->jobs.push_back(std::move(job));
  // Each parked thread takes one job, so a new thread is needed only when jobs outnumber them.
  // With 2 parked threads, a first queued job wakes one; a third one starts a thread.
  if (state_->jobs.size() <= state_->waiting) {
    state_->cv.notify_one();
    return;
  }
  try {
    std::thread([state = state_, idle = idleLimit_] { work(state, idle); }).detach();
  } catch (...) {
    // Moving the job out lets its captures be destroyed after the unlock, during unwinding, rather
    // than under the mutex.
    auto dropped = std::move(state_->jobs.back());
    state_->jobs.pop_back();
    hold.unlock();
    throw;
  }
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::chrono::seconds idleLimit) {
  std::unique_lock hold(state->mu);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->closing) return;
      ++state->waiting;
      // A false result means the wait timed out with no job and no close.
      bool woken = state->cv.wait_for(hold, idleLimit, [&] { return !state->jobs.empty() || state->closing; });
      --state->waiting;
      // A true result with an empty queue can only mean closing.
      if (!woken || state->jobs.empty()) return;  // idle too long, or closing
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    hold.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread parks
    hold.lock();
  }
}

}  // namespace tessal

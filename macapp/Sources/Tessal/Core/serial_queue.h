#pragma once
// One worker thread that runs jobs one at a time in the order they were
// pushed, from whichever thread. Destroying the queue runs the jobs still
// queued, then joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tessal::app {

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void push(std::function<void()> job);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;  // last: starts once the rest exists
};

}  // namespace tessal::app

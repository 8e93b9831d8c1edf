#pragma once
// One worker thread that runs posted work one item at a time, in the order it
// falls due, from whichever thread it was posted, so what the work touches
// needs no lock of its own. Delays run on the injected clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/clock.h"

namespace tessal {

class SerialQueue {
 public:
  explicit SerialQueue(Clock& clock);
  ~SerialQueue();  // stop()
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::move_only_function<void()> work);
  void postAfter(std::chrono::steady_clock::duration delay, std::move_only_function<void()> work);
  // Joins the worker after the item it runs; work not yet begun, and work
  // posted from now on, is dropped without running.
  void stop();
  // As stop(), once the worker has run every item already due, those posted
  // while it drains included: for writes that must land before their owner
  // goes away.
  void drain();

 private:
  void run(std::stop_token stop);

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // By due time; equal times keep their posting order.
  std::multimap<Clock::SteadyTime, std::move_only_function<void()>> work_;
  bool stopped_ = false;
  bool draining_ = false;
  std::stop_source* wake_ = nullptr;  // set while the worker sleeps towards a due time
  std::jthread worker_;
};

}  // namespace tessal

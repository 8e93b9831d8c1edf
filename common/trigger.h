#pragma once
// Coalescing trigger: a one-slot channel written without blocking. Any
// number of fire() calls while one is pending collapse into one wake-up.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/clock.h"

namespace tessal {

class Trigger {
 public:
  // Never blocks.
  void fire();
  // Takes the pending signal if there is one, without waiting.
  bool tryTake();
  // Waits for a signal and takes it; false when stopped first.
  bool wait(std::stop_token stop);
  // Waits for a signal or the deadline on the given clock. Returns true when
  // a signal was taken, false on deadline or stop (check stop.stop_requested()).
  bool waitUntil(Clock& clock, Clock::SteadyTime deadline, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tessal

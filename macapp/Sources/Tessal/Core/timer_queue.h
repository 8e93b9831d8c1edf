#pragma once
// Pending timers in deadline order; timers with the same deadline keep the
// order they were added in. Shared by the real and the fake scheduler.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "Core/continuous_clock.h"

namespace tessal::app {

class TimerQueue {
 public:
  using Time = ContinuousClock::time_point;
  using Id = uint64_t;

  Id add(Time deadline, std::function<void()> fn);
  // Removing a timer that already fired or was removed does nothing.
  void remove(Id id);
  std::optional<Time> nextDeadline() const;
  size_t size() const { return deadlines_.size(); }
  // The earliest timer due at or before now, taken out of the queue.
  std::optional<std::pair<Time, std::function<void()>>> takeDue(Time now);

 private:
  std::map<std::pair<Time, Id>, std::function<void()>> byDeadline_;
  std::unordered_map<Id, Time> deadlines_;
  Id nextId_ = 1;
};

}  // namespace tessal::app

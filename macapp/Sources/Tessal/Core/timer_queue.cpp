/*
 * Keeps timers in a map ordered by deadline and then id, and ids only grow, so equal deadlines
 * fire in the order they were added. An id-to-deadline index lets remove() rebuild the map key.
 */
#include "Core/timer_queue.h"

namespace tessal::app {

TimerQueue::Id TimerQueue::add(Time deadline, std::function<void()> fn) {
  Id id = nextId_++;
  byDeadline_.emplace(std::pair{deadline, id}, std::move(fn));
  deadlines_.emplace(id, deadline);
  return id;
}

void TimerQueue::remove(Id id) {
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  byDeadline_.erase({it->second, id});
  deadlines_.erase(it);
}

std::optional<TimerQueue::Time> TimerQueue::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return byDeadline_.begin()->first.first;
}

std::optional<std::pair<TimerQueue::Time, std::function<void()>>> TimerQueue::takeDue(Time now) {
  if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) return std::nullopt;
  auto node = byDeadline_.extract(byDeadline_.begin());
  // The index entry goes too, so a later remove() of this id does nothing.
  deadlines_.erase(node.key().second);
  return std::pair{node.key().first, std::move(node.mapped())};
}

}  // namespace tessal::app

/*
 * Queues accepted connections under one mutex and hands them out in order: push adds one while
 * there is room, pop blocks until one is waiting or the queue closes, and close closes the
 * descriptors left behind.
 */
#include "macapp/Sources/HelperKit/connection_queue.h"

#include <unistd.h>

namespace tessal::helperkit {

ConnectionQueue::~ConnectionQueue() { close(); }

bool ConnectionQueue::push(QueuedConnection connection) {
  std::lock_guard lock(mu_);
  // On refusal nothing is kept, so closing the descriptor stays with the caller.
  if (closed_ || waiting_.size() >= capacity_) return false;
  waiting_.push_back(connection);
  ready_.notify_one();
  return true;
}

std::optional<QueuedConnection> ConnectionQueue::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
  // close empties the queue, so after a close no connection is ever handed out.
  if (closed_) return std::nullopt;
  QueuedConnection next = waiting_.front();
  waiting_.pop_front();
  return next;
}

void ConnectionQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A second close, or the destructor after an explicit close, finds the queue empty and closes
  // nothing again.
  for (const auto& connection : waiting_) ::close(connection.fd);
  waiting_.clear();
  ready_.notify_all();
}

}  // namespace tessal::helperkit

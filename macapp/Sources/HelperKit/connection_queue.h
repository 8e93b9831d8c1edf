#pragma once
// Accepted connections waiting for one of the socket server's workers, each
// with its peer and the time by which its request must have arrived. Bounded: when it is
// full the server closes a new connection at once instead of letting a pile
// of them grow. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::helperkit {

struct QueuedConnection {
  int fd = -1;
  std::optional<PeerInfo> peer;  // as read when it was admitted
  std::chrono::steady_clock::time_point deadline;
};

class ConnectionQueue {
 public:
  explicit ConnectionQueue(size_t capacity) : capacity_(capacity) {}
  ~ConnectionQueue();  // closes the connections still waiting
  ConnectionQueue(const ConnectionQueue&) = delete;
  ConnectionQueue& operator=(const ConnectionQueue&) = delete;

  // False when the queue is full or closed; the connection then stays the
  // caller's to close.
  bool push(QueuedConnection connection);

  // The oldest connection, waiting for one; nullopt once the queue is closed.
  std::optional<QueuedConnection> pop();

  // Wakes every pop and closes the connections still waiting.
  void close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<QueuedConnection> waiting_;
  bool closed_ = false;
};

}  // namespace tessal::helperkit

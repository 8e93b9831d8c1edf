#pragma once
// Publishes one TCP port of the guest on one address of this machine: listens
// on an IPv4 address and port and relays every accepted connection, byte for
// byte in both directions, to a target address and port. It knows nothing of
// HTTP or TLS.
//
// start, stop and the destructor are called on the main thread. The accept
// loop and every connection's relay run on threads of their own, so no
// connection waits for another's. Connections being relayed are not cut by
// stop; they end when their peers close them, or when nothing has moved
// either way for the bound's idle limit. A connection over the bound's count
// is closed as soon as it is accepted.
//
// The program must ignore SIGPIPE: the wake pipe of an accept loop that ended
// by itself is written once more by the next stop or start, after its read end
// is closed. (Socket writes use MSG_NOSIGNAL and need no such help.)

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/relay_bound.h"
#include "common/worker_pool.h"

namespace tessal::app {

// The kind of every error start returns.
inline constexpr Sentinel ErrIngress{"tessal.ingress"};

class IngressForwarder {
 public:
  explicit IngressForwarder(RelayBound bound = RelayBound());
  // Stops the listener as stop does.
  ~IngressForwarder();
  IngressForwarder(const IngressForwarder&) = delete;
  IngressForwarder& operator=(const IngressForwarder&) = delete;

  // Stops any current listener, then listens on bindHost:port and forwards
  // each accepted connection to targetHost:targetPort. Both hosts are dotted
  // IPv4 addresses (no names, no IPv6); a target that is not, or that refuses,
  // closes each accepted connection at once. Returns once the listener is set
  // up. Errors (kind ErrIngress) read "<step>: <system text>", the steps being
  // "socket", "bad bind addr", "bind <host>:<port>", "listen" and "pipe"
  // ("thread" when the loop gets no thread); a failed start leaves the
  // forwarder idle and leaks no descriptor.
  [[nodiscard]] Status start(const std::string& bindHost, uint16_t port, const std::string& targetHost,
                             uint16_t targetPort);

  // Ends the current accept loop and waits for it at most 2 s. Nothing to do
  // when no listener was started.
  void stop();

  // A listener has been started and its accept loop has not ended.
  bool isListening() const;

 private:
  struct Guarded;  // the lock and what it guards, shared with the accept loop
  struct Loop;     // one accept loop's descriptors, semaphore and target
  static void acceptLoop(const std::shared_ptr<Guarded>& guarded, const Loop& loop);

  std::shared_ptr<Guarded> guarded_;
  RelayBound bound_;  // counts the connections of every listener this forwarder runs
  // The accept loop and each connection run on threads of this pool: idle
  // ones are kept a while, so a new connection seldom waits for a thread.
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace tessal::app

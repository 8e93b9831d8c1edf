#pragma once
// A local-port forwarder: listens on the host gateway's address at a port and
// relays every connection to the same port on the host's loopback, so the
// proxy in the engine reaches services that listen only on loopback.
//
// One accept thread per forwarder (it rides out failed accepts, pausing when
// out of descriptors or memory), one relay thread per connection (detached:
// relays already running go on after Close until one side ends). The end of
// either direction ends both; there is no half-close. Anything that reaches
// the host gateway can connect, so the relays keep a RelayBound: a connection
// over its count is closed at once, and one silent both ways for its idle
// limit is closed.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/logging/logger.h"
#include "common/error.h"
#include "common/relay_bound.h"

namespace tessal::ingress {

// Ports that never get a forwarder (the tunnel's own port).
bool isReservedHostPort(int64_t port);

class Forwarder {
 public:
  // Listens on `gateway`:`port` (that address only); its relays draw on
  // `bound`, which other forwarders may share. Errors from socket, bind or
  // listen come back unchanged.
  [[nodiscard]] static Result<std::unique_ptr<Forwarder>> Start(const std::string& gateway, int port,
                                                                logging::Logger log, RelayBound bound = RelayBound());
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Stops accepting; waits for the accept thread.
  void Close();

 private:
  Forwarder(int fd, int port, logging::Logger log, RelayBound bound);
  void acceptLoop();
  void startRelay(int client);

  int fd_;
  int port_;
  logging::Logger log_;
  RelayBound bound_;
  std::thread acceptor_;
};

}  // namespace tessal::ingress

#pragma once
// A local-port forwarder: listens on the host gateway's address at a port and
// relays every connection to the same port on the host's loopback, so the
// proxy in the engine reaches services that listen only on loopback.
//
// One accept thread per forwarder (it rides out failed accepts, pausing when
// out of descriptors or memory), one relay thread per connection (detached:
// relays already running go on after Close until one side ends). The end of
// either direction ends both; there is no half-close.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/logging/logger.h"
#include "common/error.h"

namespace tessal::ingress {

// Ports that never get a forwarder (the tunnel's own port).
bool isReservedHostPort(int64_t port);

class Forwarder {
 public:
  // Listens on `gateway`:`port` (that address only). Errors from socket,
  // bind or listen come back unchanged.
  [[nodiscard]] static Result<std::unique_ptr<Forwarder>> Start(const std::string& gateway, int port,
                                                                logging::Logger log);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Stops accepting; waits for the accept thread.
  void Close();

 private:
  Forwarder(int fd, int port, logging::Logger log);
  void acceptLoop();

  int fd_;
  int port_;
  logging::Logger log_;
  std::thread acceptor_;
};

}  // namespace tessal::ingress

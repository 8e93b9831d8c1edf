#pragma once
// One forwarded connection of the ingress forwarder: the target is dialled
// (blocking, no time-out), then two pumps copy the bytes, each direction
// ending in a half-close of its destination, and both sockets are closed
// once both directions have ended. When nothing has moved either way for the
// bound's idle limit, both directions are cut at once. Failures are silent: a
// target that cannot be dialled closes the client's connection.

#include <cstdint>
#include <memory>
#include <string>

#include "common/relay_bound.h"
#include "common/worker_pool.h"

namespace tessal::app {

// Takes the client socket and its slot of `bound` over and relays it on
// threads of `pool` (its bridge and one pump on one thread, the other pump on
// a second); the slot is given back once both sockets are closed.
void startIngressBridge(const std::shared_ptr<WorkerPool>& pool, int client, RelayBound::Slot slot,
                        const RelayBound& bound, std::string targetHost, uint16_t targetPort);

// A connected IPv4 stream socket to host:port (dotted form only), or -1.
int dialIPv4(const std::string& host, uint16_t port);

}  // namespace tessal::app

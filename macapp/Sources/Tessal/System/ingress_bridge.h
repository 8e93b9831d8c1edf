#pragma once
// One forwarded connection of the ingress forwarder: the target is dialled
// (blocking, no time-out), then two pumps copy the bytes, each direction
// ending in a half-close of its destination, and both sockets are closed
// once both directions have ended. Failures are silent: a target that cannot
// be dialled closes the client's connection.

#include <cstdint>
#include <string>

namespace tessal::app {

// Takes the client socket over and relays it on a thread of its own.
void startIngressBridge(int client, std::string targetHost, uint16_t targetPort);

// A connected IPv4 stream socket to host:port (dotted form only), or -1.
int dialIPv4(const std::string& host, uint16_t port);

}  // namespace tessal::app

/*
 * Relays one accepted client connection to an IPv4 target. startIngressBridge hands the client
 * socket to a detached thread running bridge, and from then on that socket belongs to the bridge.
 * bridge dials the target and pumps client to target on a second thread while it pumps target to
 * client itself. It then joins the second thread and closes both sockets. Every failure path
 * closes whatever sockets are open at that point.
 */
#include "System/ingress_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/stream_pump.h"

namespace tessal::app {

namespace {

constexpr size_t kPumpBuffer = 16 * 1024;

void bridge(int client, const std::string& targetHost, uint16_t targetPort) {
  // A target that cannot be dialled ends the relay, and the client's socket is closed with no
  // reply.
  int target = dialIPv4(targetHost, targetPort);
  if (target < 0) {
    ::close(client);
    return;
  }
  // Client to target on a second thread, target to client on this one.
  std::thread upstream;
  // If the thread cannot be created, no pump owns the sockets, so both are closed here.
  try {
    upstream = std::thread([client, target] {
      // Each direction uses its own 16 KiB stack buffer, so the two threads never share one.
      char buffer[kPumpBuffer];
      pumpStream(client, target, buffer);
      ::shutdown(target, SHUT_WR);
    });
  } catch (const std::system_error&) {
    ::close(target);
    ::close(client);
    return;
  }
  char buffer[kPumpBuffer];
  pumpStream(target, client, buffer);
  ::shutdown(client, SHUT_WR);
  // The join comes before the closes because the upstream thread still uses both descriptors until
  // its pump ends.
  upstream.join();
  ::close(client);
  ::close(target);
}

}  // namespace

void startIngressBridge(int client, std::string targetHost, uint16_t targetPort) {
  try {
    // The host is moved into the lambda, and the thread is detached, so nothing waits for the
    // relay to finish.
    std::thread([client, host = std::move(targetHost), targetPort] { bridge(client, host, targetPort); }).detach();
  } catch (const std::system_error&) {
    ::close(client);  // no thread to be had: turned away like a failed dial
  }
}

int dialIPv4(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton returns 1 only for a dotted IPv4 address, so a host name fails here and the socket
  // is closed.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tessal::app

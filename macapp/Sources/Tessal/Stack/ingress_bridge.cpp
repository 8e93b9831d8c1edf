#include "Stack/ingress_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <semaphore>
#include <system_error>

#include "common/stream_pump.h"

namespace tessal::app {

namespace {

void pump(int from, int to, RelayActivity& activity) {
  pumpStream(from, to, &activity);
  if (activity.idle()) {
    // Idle both ways: the other pump ends too, now.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
    return;
  }
  ::shutdown(to, SHUT_WR);  // the other side reads end of stream
}

void bridge(WorkerPool& pool, int client, const RelayBound& bound, const std::string& targetHost,
            uint16_t targetPort) {
  int target = dialIPv4(targetHost, targetPort);
  if (target < 0) {
    ::close(client);
    return;
  }
  bound.boundWaits(client);
  bound.boundWaits(target);
  auto activity = std::make_shared<RelayActivity>(bound.idle());
  // Client to target on a second thread, target to client on this one.
  auto upstreamDone = std::make_shared<std::binary_semaphore>(0);
  try {
    pool.run([client, target, activity, upstreamDone] {
      pump(client, target, *activity);
      upstreamDone->release();
    });
  } catch (const std::system_error&) {
    ::close(target);
    ::close(client);
    return;
  }
  pump(target, client, *activity);
  upstreamDone->acquire();
  ::close(client);
  ::close(target);
}

}  // namespace

void startIngressBridge(const std::shared_ptr<WorkerPool>& pool, int client, RelayBound::Slot slot,
                        const RelayBound& bound, std::string targetHost, uint16_t targetPort) {
  try {
    pool->run([pool, client, slot = std::move(slot), bound, host = std::move(targetHost), targetPort] {
      bridge(*pool, client, bound, host, targetPort);
    });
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
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tessal::app

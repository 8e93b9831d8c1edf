// Forwarders for the local ports the render names.
#include <set>

#include <fmt/format.h>

#include "agent/internal/ingress/manager.h"

namespace tessal::ingress {

// With no host gateway it returns before starting or stopping any forwarder.
void Manager::syncLocalPortForwarders(const std::vector<int64_t>& ports) {
  if (hostGateway_.empty()) return;
  std::set<int64_t> wanted;
  for (int64_t port : ports) {
    // Ports outside 1 to 65535 or reserved on the host are dropped, and the set folds duplicates:
    // [8080, 8080, 0, 70000] becomes {8080}.
    if (port >= 1 && port <= 65535 && !isReservedHostPort(port)) wanted.insert(port);
  }
  std::lock_guard lock(localProxyMu_);
  // Unwanted forwarders are closed and erased before new ones start; erase returns the next
  // iterator, which keeps the loop valid.
  for (auto it = localProxies_.begin(); it != localProxies_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second->Close();
    log_.info("local-port forwarder stopped", {{"port", it->first}});
    it = localProxies_.erase(it);
  }
  for (int64_t port : wanted) {
    if (localProxies_.contains(port)) continue;
    auto started = Forwarder::Start(hostGateway_, static_cast<int>(port), log_, relayBound_);
    // A failed start leaves the port out of the map, so the next sync tries it again.
    if (!started) {
      log_.warn("local-port forwarder start failed", {{"port", port}, {"err", started.error()}});
      continue;
    }
    localProxies_[port] = std::move(*started);
    log_.info("local-port forwarder started",
              {{"listen", fmt::format("{}:{}", hostGateway_, port)}, {"target", fmt::format("127.0.0.1:{}", port)}});
  }
}

}  // namespace tessal::ingress

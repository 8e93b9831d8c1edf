#pragma once
// Where the proxy sends a bound domain's requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/store/records.h"
#include "common/error.h"

namespace tessal::ingress {

// A port on the host's loopback as the proxy reaches it: through the
// forwarder on the host gateway, or "host.docker.internal" without one.
std::string localPortUpstream(int64_t port, std::string_view hostGateway);

struct Upstream {
  std::string address;
  int64_t forwardedPort = 0;  // 0: no forwarder needed
};

// The upstream of a bound service by its target type. Errors:
// "unix_socket target not supported by ingress (instance <id>)",
// "unknown target_type <quoted> for instance <id>".
[[nodiscard]] Result<Upstream> upstreamFor(const store::InstanceService& service, std::string_view instanceId,
                                           std::string_view hostGateway);

}  // namespace tessal::ingress

/*
 * Picks the address the proxy forwards a bound service to. upstreamFor dispatches on the service's
 * target type: docker_dns targets pass through unchanged; a host_port target on loopback is
 * rewritten to reach the host from the proxy, and its port is returned for the forwarder; any
 * other host_port target passes through; unix_socket and unknown types are errors.
 */
#include "agent/internal/ingress/upstream.h"

#include <fmt/format.h>

#include "common/strconv.h"

namespace tessal::ingress {
namespace {

// The loopback port of a "host_port" target, or 0 when it names another host.
int64_t loopbackPort(std::string_view target) {
  if (!target.starts_with("127.0.0.1:") && !target.starts_with("localhost:")) return 0;
  // An optional sign and at most 18 digits, which always fit 64 bits.
  auto port = strconv::parseDecimal<int64_t>(target.substr(target.find(':') + 1), strconv::Sign::plusOrMinus, 18);
  // A zero, negative or unparsable port gives 0. Example: "localhost:8080" gives 8080.
  return port && *port > 0 ? *port : 0;
}

}  // namespace

std::string localPortUpstream(int64_t port, std::string_view hostGateway) {
  if (!hostGateway.empty()) return fmt::format("{}:{}", hostGateway, port);
  return fmt::format("host.docker.internal:{}", port);
}

Result<Upstream> upstreamFor(const store::InstanceService& service, std::string_view instanceId,
                             std::string_view hostGateway) {
  if (service.TargetType == "docker_dns") return Upstream{service.Target, 0};
  if (service.TargetType == "host_port") {
    if (int64_t port = loopbackPort(service.Target); port > 0) {
      return Upstream{localPortUpstream(port, hostGateway), port};
    }
    // A host_port target that is not on loopback keeps its text and needs no forwarder.
    return Upstream{service.Target, 0};
  }
  if (service.TargetType == "unix_socket") {
    return fail(fmt::format("unix_socket target not supported by ingress (instance {})", instanceId));
  }
  return fail(fmt::format("unknown target_type {} for instance {}", quote(service.TargetType), instanceId));
}

}  // namespace tessal::ingress

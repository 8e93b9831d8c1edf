#include "agent/internal/ingress/upstream.h"

#include <optional>

#include <fmt/format.h>

namespace tessal::ingress {
namespace {

// Go's Atoi: an optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// The loopback port of a "host_port" target, or 0 when it names another host.
int64_t loopbackPort(std::string_view target) {
  if (!target.starts_with("127.0.0.1:") && !target.starts_with("localhost:")) return 0;
  auto port = decimal(target.substr(target.find(':') + 1));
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
    return Upstream{service.Target, 0};
  }
  if (service.TargetType == "unix_socket") {
    return fail(fmt::format("unix_socket target not supported by ingress (instance {})", instanceId));
  }
  return fail(fmt::format("unknown target_type {} for instance {}", quote(service.TargetType), instanceId));
}

}  // namespace tessal::ingress

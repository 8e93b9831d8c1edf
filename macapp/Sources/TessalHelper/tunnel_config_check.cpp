/*
 * Checks of a requested tunnel in the order TunnelManager::start uses them. Keys are converted
 * with base64ToHex, then invalidTunnelField checks field shapes and confinement.
 * fieldTakingOverHostNetwork then compares against the machine's networks, and routesEndpoint
 * tests the resolved endpoint. Each check returns the name of the failing field, or nullopt when
 * it passes.
 */
#include "macapp/Sources/TessalHelper/tunnel_config_check.h"

#include <sodium.h>

#include <algorithm>

#include "common/base64.h"

namespace tessal::helper {

std::optional<std::string> base64ToHex(std::string_view base64) {
  // libsodium must be initialised before sodium_bin2hex; repeated calls are harmless.
  if (sodium_init() < 0) return std::nullopt;
  // 32 bytes are exactly 44 characters with one "=" of padding.
  if (base64.size() != 44) return std::nullopt;
  auto bin = decodeBase64(base64);
  if (!bin || bin->size() != 32) return std::nullopt;
  // sodium_bin2hex writes 64 digits plus a terminating NUL into the 65 bytes; pop_back removes the
  // NUL.
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bin->data()), 32);
  hex.pop_back();
  return hex;
}

bool isEndpointHost(std::string_view text) {
  if (text.empty() || text.size() > 253 || text[0] == '-') return false;
  for (char c : text) {
    // ":" is allowed so that an IPv6 literal such as "::1" passes the shape check; the resolver
    // then decides.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config) {
  auto address = ipv4Value(config.address);
  if (!address || !kTunnelNetwork.contains(*address)) return "address";
  auto gateway = ipv4Value(config.gatewayIP);
  if (!gateway) return "gatewayIP";
  auto routed = ipv4Network(config.allowedIPs);
  if (!routed || routed->prefix < kShortestTunnelPrefix || !kTunnelNetwork.contains(routed->address)) {
    return "allowedIPs";
  }
  // The gateway is checked against the route only here, because it needs routed to have parsed.
  if (!routed->contains(*gateway)) return "gatewayIP";
  if (routed->contains(*address)) return "address";
  if (config.endpointPort < 1 || config.endpointPort > 65535) return "endpointPort";
  if (!isEndpointHost(config.endpointHost)) return "endpointHost";
  return std::nullopt;
}

std::optional<std::string> fieldTakingOverHostNetwork(const helperkit::TunnelConfig& config,
                                                      const HostNetworks& networks,
                                                      std::span<const std::string> ownInterfaces) {
  auto routed = ipv4Network(config.allowedIPs);
  if (!routed) return "allowedIPs";
  auto address = ipv4Value(config.address);
  if (!address) return "address";
  auto takenOver = [&](const Ipv4Network& wanted) {
    return std::ranges::any_of(networks, [&](const InterfaceNetwork& held) {
      return std::ranges::find(ownInterfaces, held.interface) == ownInterfaces.end() && held.network.overlaps(wanted);
    });
  };
  if (takenOver(*routed)) return "allowedIPs";
  if (takenOver(Ipv4Network{*address, 32})) return "address";
  return std::nullopt;
}

bool routesEndpoint(std::string_view allowedIPs, std::string_view endpointIPv4) {
  auto routed = ipv4Network(allowedIPs);
  auto endpoint = ipv4Value(endpointIPv4);
  return routed && endpoint && routed->contains(*endpoint);
}

}  // namespace tessal::helper

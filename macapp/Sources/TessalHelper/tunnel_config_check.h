#pragma once
// Checks of a tunnel configuration from a request, before any of its texts
// reach a command line or the UAPI text: no newline, no leading "-", only
// the shapes each field names. The tunnel is confined to the service's
// WireGuard network: its address, gateway and route lie inside it, so that
// one allowed user cannot route the machine's, the LAN's or a private
// network's traffic into it (a company network the default route reaches,
// the cloud's resolver network).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "macapp/Sources/HelperKit/messages.h"
#include "macapp/Sources/TessalHelper/host_networks.h"
#include "macapp/Sources/TessalHelper/ipv4_network.h"

namespace tessal::helper {

// The shortest network a tunnel may route: 256 addresses.
inline constexpr int kShortestTunnelPrefix = 24;

// The service's WireGuard network, 10.137.0.0/16: every address and route
// of a tunnel lies inside it.
inline constexpr Ipv4Network kTunnelNetwork{0x0A890000, 16};

// Standard base64 decoded strictly (padding required, nothing skipped) to
// exactly 32 bytes, as 64 lowercase hex digits; nullopt otherwise.
std::optional<std::string> base64ToHex(std::string_view base64);

// A host name or address the resolver may be asked about: letters, digits,
// ".", "-" and ":", not starting with "-", at most 253 characters.
bool isEndpointHost(std::string_view text);

// The name of the first field that fails its check, or nullopt when all
// pass:
// - address: an IPv4 address inside kTunnelNetwork, outside allowedIPs;
// - gatewayIP: an IPv4 address inside allowedIPs;
// - allowedIPs: a network inside kTunnelNetwork, of prefix
//   kShortestTunnelPrefix or longer;
// - endpointPort: 1 to 65535; endpointHost: isEndpointHost.
// The keys are checked separately with base64ToHex, the machine's own
// networks with fieldTakingOverHostNetwork, the resolved endpoint with
// routesEndpoint.
std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config);

// "allowedIPs" when that network overlaps one the machine reaches through
// another interface, else "address" when the address (as /32) does (it is
// another interface's address, or lies in a network routed elsewhere, like
// the LAN router's address), else nullopt. Networks of the interfaces named
// in ownInterfaces (the caller's tunnel being replaced) do not count.
std::optional<std::string> fieldTakingOverHostNetwork(const helperkit::TunnelConfig& config,
                                                      const HostNetworks& networks,
                                                      std::span<const std::string> ownInterfaces);

// Whether the network allowedIPs (checked with invalidTunnelField) holds the
// endpoint's resolved IPv4 address: the tunnel's own packets would then be
// routed into the tunnel.
bool routesEndpoint(std::string_view allowedIPs, std::string_view endpointIPv4);

}  // namespace tessal::helper

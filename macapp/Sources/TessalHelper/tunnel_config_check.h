#pragma once
// Checks of a tunnel configuration from a request, before any of its texts
// reach a command line or the UAPI text: no newline, no leading "-", only
// the shapes each field names.

#include <optional>
#include <string>
#include <string_view>

#include "macapp/Sources/HelperKit/messages.h"

namespace tessal::helper {

// Standard base64 decoded strictly (padding required, nothing skipped) to
// exactly 32 bytes, as 64 lowercase hex digits; nullopt otherwise.
std::optional<std::string> base64ToHex(std::string_view base64);

// A dotted-quad IPv4 address, each part 0-255 in decimal without leading zeros.
bool isIPv4Address(std::string_view text);

// An IPv4 network "a.b.c.d/n", n from 0 to 32.
bool isIPv4Cidr(std::string_view text);

// A host name or address the resolver may be asked about: letters, digits,
// ".", "-" and ":", not starting with "-", at most 253 characters.
bool isEndpointHost(std::string_view text);

// An IPv4 address that can name one end of the tunnel: a dotted quad that
// is not loopback (127/8), unspecified (0.0.0.0), multicast (224/4), the
// broadcast address or link-local (169.254/16).
bool isTunnelEndAddress(std::string_view text);

// The name of the first field that fails its check (address, gatewayIP,
// allowedIPs, endpointPort, endpointHost), or nullopt when all pass.
// allowedIPs must not be a default route (prefix length 0). The keys are
// checked separately with base64ToHex, the resolved endpoint with
// routesEndpoint.
std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config);

// Whether the network allowedIPs (checked with invalidTunnelField) holds the
// endpoint's resolved IPv4 address: the tunnel's own packets would then be
// routed into the tunnel.
bool routesEndpoint(std::string_view allowedIPs, std::string_view endpointIPv4);

}  // namespace tessal::helper

#pragma once
// The WireGuard UAPI texts the tunnel manager sends to wireguard-go, and the
// reading of its answer to a query.

#include <cstdint>
#include <string>
#include <string_view>

#include "macapp/Sources/HelperKit/messages.h"

namespace tessal::helper {

// The one peer's configuration. Every argument must already be checked
// (keys as 64 hex digits, the endpoint as a resolved IPv4 address, allowedIPs
// as a CIDR): the text is line-based and trusts them.
std::string uapiSetText(std::string_view privateKeyHex, std::string_view peerPublicKeyHex,
                        std::string_view endpointIPv4, int64_t endpointPort, std::string_view allowedIPs);

inline constexpr std::string_view kUapiGetText = "get=1\n\n";

// Fills lastHandshakeSec, rxBytes and txBytes from a query's answer. With
// several peers the last line of a key wins, even when its value is not a
// number (the field is then absent).
void readUapiCounters(std::string_view reply, helperkit::TunnelStatus& status);

}  // namespace tessal::helper

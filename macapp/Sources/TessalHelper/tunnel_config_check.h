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

// The name of the first field that fails its check (address, gatewayIP,
// allowedIPs, endpointPort, endpointHost), or nullopt when all pass. The
// keys are checked separately with base64ToHex.
std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config);

}  // namespace tessal::helper

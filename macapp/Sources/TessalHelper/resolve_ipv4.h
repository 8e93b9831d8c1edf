#pragma once
// Asking the system resolver for a host's IPv4 address.

#include <optional>
#include <string>

namespace tessal::helper {

// The first IPv4 address the resolver gives for host (an IPv4 address comes
// back as it is), in dotted-quad form; nullopt when there is none.
std::optional<std::string> resolveIPv4(const std::string& host);

}  // namespace tessal::helper

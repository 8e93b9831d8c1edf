#pragma once
// The guest's address in the DHCP lease file, found by the VM's fixed MAC
// address: the last block whose hardware address ends with it wins. The
// gateway is that address with its last number replaced by 1.

#include <optional>
#include <string>
#include <string_view>

namespace tessal::app {

inline constexpr std::string_view kGuestMacAddress = "e2:8b:37:71:13:43";

std::optional<std::string> guestAddressInLeases(std::string_view text);
std::optional<std::string> gatewayOf(const std::string& address);

}  // namespace tessal::app

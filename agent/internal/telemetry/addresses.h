#pragma once
// Choosing the device's WireGuard and LAN addresses from its network
// interfaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessal::telemetry {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // textual IPv4 or IPv6, in the system's order
};

// The address as a host-order IPv4 number, for IPv4 text and IPv4-mapped
// IPv6 text ("::ffff:10.0.0.1"); nullopt for anything else.
std::optional<uint32_t> ipv4Of(std::string_view address);

// Inside the service's WireGuard network, 10.137.0.0/16.
bool isWireguardIP(std::string_view address);

// The first IPv4 address inside the WireGuard network on an interface that
// is up, in interface and address order; "" when none.
std::string wireguardIP(const std::vector<NetInterface>& interfaces);

// The LAN address: the outbound address when it is set and is not the
// WireGuard address; else the first private IPv4 address (10/8, 172.16/12,
// 192.168/16) of an up, non-loopback interface that is not wg0 and not a
// docker*, br-* or veth* bridge; else the outbound address (maybe "").
std::string localIP(const std::vector<NetInterface>& interfaces, const std::string& outbound);

}  // namespace tessal::telemetry

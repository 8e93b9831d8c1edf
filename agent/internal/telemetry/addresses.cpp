#include "agent/internal/telemetry/addresses.h"

#include <arpa/inet.h>

#include <cstring>

namespace tessal::telemetry {
namespace {

std::string dotted(uint32_t v) {
  in_addr a{htonl(v)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Compares the top bits of both values; for example, bits 16 compares the first two octets.
bool inNet(uint32_t v, uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); }

bool inWireguardNet(uint32_t v) { return inNet(v, 0x0A890000, 16); }  // 10.137.0.0/16

bool isPrivateIPv4(uint32_t v) {
  return inNet(v, 0x0A000000, 8) || inNet(v, 0xAC100000, 12) || inNet(v, 0xC0A80000, 16);
}

bool isBridgeOrTunnel(std::string_view name) {
  return name == "wg0" || name.starts_with("docker") || name.starts_with("br-") || name.starts_with("veth");
}

}  // namespace

// Returns the address in host byte order. An IPv6 address counts only if it is IPv4-mapped
// (::ffff:a.b.c.d); its last four bytes are then taken as the IPv4 address.
std::optional<uint32_t> ipv4Of(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) != 0) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, v6.s6_addr + 12, 4);
  return ntohl(v);
}

bool isWireguardIP(std::string_view address) {
  auto v = ipv4Of(address);
  return v && inWireguardNet(*v);
}

std::string wireguardIP(const std::vector<NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!iface.up) continue;
    for (const auto& a : iface.addresses) {
      auto v = ipv4Of(a);
      if (v && inWireguardNet(*v)) return dotted(*v);
    }
  }
  return "";
}

std::string localIP(const std::vector<NetInterface>& interfaces, const std::string& outbound) {
  // An outbound address that is the wireguard address is not treated as the local one, so the
  // interface scan runs instead.
  if (!outbound.empty() && outbound != wireguardIP(interfaces)) return outbound;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback || isBridgeOrTunnel(iface.name)) continue;
    for (const auto& a : iface.addresses) {
      auto v = ipv4Of(a);
      if (v && isPrivateIPv4(*v)) return dotted(*v);
    }
  }
  return outbound;
}

}  // namespace tessal::telemetry

#include "macapp/Sources/TessalHelper/tunnel_config_check.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstdint>

#include "common/base64.h"

namespace tessal::helper {

namespace {

// A decimal number from 0 to max, without sign or leading zeros.
bool isSmallDecimal(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// The address of a dotted quad as a number.
std::optional<uint32_t> ipv4Value(std::string_view text) {
  if (!isIPv4Address(text)) return std::nullopt;
  in_addr addr{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

struct Ipv4Network {
  uint32_t address = 0;
  int prefix = 0;

  bool contains(uint32_t other) const {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (address & mask) == (other & mask);
  }
};

std::optional<Ipv4Network> ipv4Network(std::string_view text) {
  if (!isIPv4Cidr(text)) return std::nullopt;
  size_t slash = text.find('/');
  auto address = ipv4Value(text.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 0;
  for (char c : text.substr(slash + 1)) prefix = prefix * 10 + (c - '0');
  return Ipv4Network{*address, prefix};
}

}  // namespace

std::optional<std::string> base64ToHex(std::string_view base64) {
  if (sodium_init() < 0) return std::nullopt;
  // 32 bytes are exactly 44 characters with one "=" of padding.
  if (base64.size() != 44) return std::nullopt;
  auto bin = decodeBase64(base64);
  if (!bin || bin->size() != 32) return std::nullopt;
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bin->data()), 32);
  hex.pop_back();
  return hex;
}

bool isIPv4Address(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!isSmallDecimal(text.substr(0, dot), 255)) return false;
    text = part < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return true;
}

bool isIPv4Cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return isIPv4Address(text.substr(0, slash)) && isSmallDecimal(text.substr(slash + 1), 32);
}

bool isEndpointHost(std::string_view text) {
  if (text.empty() || text.size() > 253 || text[0] == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

bool isTunnelEndAddress(std::string_view text) {
  auto value = ipv4Value(text);
  if (!value) return false;
  auto in = [&](uint32_t network, int prefix) { return Ipv4Network{network, prefix}.contains(*value); };
  bool loopback = in(0x7F000000, 8);
  bool unspecified = *value == 0;
  bool multicast = in(0xE0000000, 4);
  bool broadcast = *value == 0xFFFFFFFF;
  bool linkLocal = in(0xA9FE0000, 16);
  return !(loopback || unspecified || multicast || broadcast || linkLocal);
}

std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config) {
  if (!isTunnelEndAddress(config.address)) return "address";
  if (!isTunnelEndAddress(config.gatewayIP)) return "gatewayIP";
  auto routed = ipv4Network(config.allowedIPs);
  if (!routed || routed->prefix == 0) return "allowedIPs";
  if (config.endpointPort < 1 || config.endpointPort > 65535) return "endpointPort";
  if (!isEndpointHost(config.endpointHost)) return "endpointHost";
  return std::nullopt;
}

bool routesEndpoint(std::string_view allowedIPs, std::string_view endpointIPv4) {
  auto routed = ipv4Network(allowedIPs);
  auto endpoint = ipv4Value(endpointIPv4);
  return routed && endpoint && routed->contains(*endpoint);
}

}  // namespace tessal::helper

#include "macapp/Sources/TessalHelper/tunnel_config_check.h"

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

std::optional<std::string> invalidTunnelField(const helperkit::TunnelConfig& config) {
  if (!isIPv4Address(config.address)) return "address";
  if (!isIPv4Address(config.gatewayIP)) return "gatewayIP";
  if (!isIPv4Cidr(config.allowedIPs)) return "allowedIPs";
  if (config.endpointPort < 1 || config.endpointPort > 65535) return "endpointPort";
  if (!isEndpointHost(config.endpointHost)) return "endpointHost";
  return std::nullopt;
}

}  // namespace tessal::helper

/*
 * Parses dotted-quad addresses and a.b.c.d/n networks strictly in two passes. isSmallDecimal first
 * validates each part; only then does smallDecimalValue convert it without checks. The value
 * functions therefore rely on the validation call at their start.
 */
#include "macapp/Sources/TessalHelper/ipv4_network.h"

namespace tessal::helper {

namespace {

// A decimal number from 0 to max, without sign or leading zeros.
bool isSmallDecimal(std::string_view text, int max) {
  // At most three digits keeps the value under 1000 so it cannot overflow; "0" alone passes but
  // "01" does not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

int smallDecimalValue(std::string_view checked) {
  int value = 0;
  for (char c : checked) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

bool isIPv4Address(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    // Parts 0 to 2 need a dot after them and part 3 none: "1.2.3" fails at part 2, "1.2.3.4.5" at
    // part 3.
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

std::optional<uint32_t> ipv4Value(std::string_view text) {
  if (!isIPv4Address(text)) return std::nullopt;
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    value = value << 8 | static_cast<uint32_t>(smallDecimalValue(text.substr(0, dot)));
    text = part < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return value;
}

std::optional<Ipv4Network> ipv4Network(std::string_view text) {
  if (!isIPv4Cidr(text)) return std::nullopt;
  size_t slash = text.find('/');
  return Ipv4Network{*ipv4Value(text.substr(0, slash)), smallDecimalValue(text.substr(slash + 1))};
}

}  // namespace tessal::helper

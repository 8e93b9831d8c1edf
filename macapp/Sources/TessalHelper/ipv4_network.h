#pragma once
// IPv4 addresses and networks as the helper reads them from a request or
// from the machine: strict dotted quads, "a.b.c.d/n" networks, containment
// and overlap.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessal::helper {

// A dotted-quad IPv4 address, each part 0-255 in decimal without leading zeros.
bool isIPv4Address(std::string_view text);

// An IPv4 network "a.b.c.d/n", n from 0 to 32.
bool isIPv4Cidr(std::string_view text);

// The address of a dotted quad (isIPv4Address) as a number in host order.
std::optional<uint32_t> ipv4Value(std::string_view text);

struct Ipv4Network {
  uint32_t address = 0;  // host order; bits past the prefix are not cleared
  int prefix = 0;        // 0 to 32

  uint32_t mask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  bool contains(uint32_t other) const { return (address & mask()) == (other & mask()); }
  // Whether some address lies in both.
  bool overlaps(const Ipv4Network& other) const {
    return prefix <= other.prefix ? contains(other.address) : other.contains(address);
  }
  bool operator==(const Ipv4Network&) const = default;
};

// The network of "a.b.c.d/n" (isIPv4Cidr).
std::optional<Ipv4Network> ipv4Network(std::string_view text);

}  // namespace tessal::helper

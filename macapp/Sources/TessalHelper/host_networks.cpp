#include "macapp/Sources/TessalHelper/host_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "common/lines.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::helper {

namespace {

// A route table field: eight hex digits of an address in network byte order.
std::optional<uint32_t> routeTableAddress(const std::string& field) {
  uint32_t raw = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), raw, 16);
  if (field.size() != 8 || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ntohl(raw);
}

}  // namespace

HostNetworks parseRouteTable(std::string_view text) {
  HostNetworks routes;
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::istringstream fields{std::string(line)};
    std::string interface, destination, gateway, flags, refCnt, use, metric, mask;
    if (!(fields >> interface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
    auto address = routeTableAddress(destination);
    auto bits = routeTableAddress(mask);
    if (!address || !bits || interface == "*") continue;
    const int prefix = std::countl_one(*bits);
    if (prefix == 0 || (prefix < 32 && (*bits << prefix) != 0)) continue;
    routes.push_back({interface, {*address, prefix}});
  }
  return routes;
}

Result<HostNetworks> readHostNetworks() {
  auto table = readFile("/proc/net/route");
  if (!table) return std::unexpected(std::move(table.error()));
  HostNetworks networks = parseRouteTable(*table);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("getifaddrs: " + errnoText(errno));
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    networks.push_back({ifa->ifa_name, {address, 32}});
    // The address's own network: on loopback it is local in full, and it
    // lies in no table that /proc/net/route shows.
    if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
      uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
      networks.push_back({ifa->ifa_name, {address & mask, std::countl_one(mask)}});
    }
  }
  ::freeifaddrs(list);
  return networks;
}

}  // namespace tessal::helper

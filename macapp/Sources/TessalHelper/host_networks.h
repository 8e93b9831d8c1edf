#pragma once
// The IPv4 networks this machine already reaches through each of its
// interfaces: the routes of its main routing table and the interfaces' own
// addresses and networks. Other routing tables are not read: the tunnel's
// route goes into the main table, and a table that the rules consult before
// it keeps its traffic anyway. A tunnel must not take any of them over (tunnel_config_check.h).
// Reading (/proc/net/route, getifaddrs) is split from parsing, so tests feed
// a table of their own.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "macapp/Sources/TessalHelper/ipv4_network.h"

namespace tessal::helper {

struct InterfaceNetwork {
  std::string interface;
  Ipv4Network network;
  bool operator==(const InterfaceNetwork&) const = default;
};

using HostNetworks = std::vector<InterfaceNetwork>;

// The routes of a /proc/net/route text (numbers in the kernel's byte order,
// as it prints them). Left out: the heading, default routes (prefix 0: they
// name no network of their own), routes through no interface ("*": reject
// and blackhole routes) and lines that do not read as a route.
HostNetworks parseRouteTable(std::string_view text);

// The main table's routes, and every IPv4 address of an interface, as /32
// and as the network its netmask makes.
// Errors: "open|read /proc/net/route: <reason>", "getifaddrs: <reason>".
[[nodiscard]] Result<HostNetworks> readHostNetworks();

}  // namespace tessal::helper

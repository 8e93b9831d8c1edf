#include "macapp/Sources/TessalHelper/host_networks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessal::helper {
namespace {

// The kernel prints each address as the number its network-order bytes make
// on this machine: the rows are written for a little-endian one.
TEST(HostNetworks, RouteTableRowsBecomeNetworksOfTheirInterface) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"       // default: left out
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"       // 192.168.1.0/24
      "wg0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"          // 10.0.0.0/8
      "wg0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"          // 128.0.0.0/1
      "tun1\t0201A8C0\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n"         // 192.168.1.2/32
      "*\t0000640A\t00000000\t0201\t0\t0\t0\t0000FFFF\t0\t0\t0\n"            // unreachable: no interface
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FF00FF\t0\t0\t0\n"         // mask with a gap
      "eth0\t0003A8C0\t00000000\t0001\t0\t0\t0\t00FFFF\t0\t0\t0\n"           // mask too short
      "eth0\t0004A8C0\n";                                                     // cut off
  EXPECT_EQ(parseRouteTable(table), (HostNetworks{{"eth0", {0xC0A80100, 24}},
                                                  {"wg0", {0x0A000000, 8}},
                                                  {"wg0", {0x80000000, 1}},
                                                  {"tun1", {0xC0A80102, 32}}}));
  EXPECT_EQ(parseRouteTable(""), HostNetworks{});
}

TEST(HostNetworks, ReadsThisMachinesLoopbackAddress) {
  auto networks = readHostNetworks();
  ASSERT_TRUE(networks) << networks.error().message();
  EXPECT_NE(std::ranges::find(*networks, InterfaceNetwork{"lo", {0x7F000001, 32}}), networks->end());
}

}  // namespace
}  // namespace tessal::helper

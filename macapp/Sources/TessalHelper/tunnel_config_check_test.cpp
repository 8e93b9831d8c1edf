#include "macapp/Sources/TessalHelper/tunnel_config_check.h"

#include <gtest/gtest.h>

namespace tessal::helper {
namespace {

// Only 44 characters with standard padding that decode to exactly 32 bytes pass. A missing "=", an
// inner space, a trailing newline or the URL-safe "_" each fail; "all ones" shows the hex is
// lowercase.
TEST(Base64ToHex, StrictlyThirtyTwoBytes) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> want;
  };
  const std::string zeros(64, '0');
  const Row rows[] = {
      {"32 zero bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", zeros},
      {"all ones", "//////////////////////////////////////////8=", std::string(64, 'f')},
      {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", std::nullopt},
      {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt},
      {"no padding", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt},
      {"white space inside", "AAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAA=", std::nullopt},
      {"trailing newline", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", std::nullopt},
      {"url-safe alphabet", "__________________________________________8=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base64ToHex(row.input), row.want);
  }
}

TEST(TunnelConfigCheck, FieldShapes) {
  struct Row {
    const char* text;
    bool address, cidr, host;
  };
  const Row rows[] = {
      {"10.137.0.2", true, false, true},
      {"255.255.255.255", true, false, true},
      {"10.137.0.1/32", false, true, false},
      {"0.0.0.0/0", false, true, false},
      {"10.137.0.1/33", false, false, false},
      {"10.137.0.1/", false, false, false},
      {"256.1.1.1", false, false, true},
      {"01.2.3.4", false, false, true},
      {"1.2.3", false, false, true},
      {"1.2.3.4.5", false, false, true},
      {"1.2.3.4\nprivate_key=00", false, false, false},
      {"10.0.0.0/8\nallowed_ip=0.0.0.0/0", false, false, false},
      {"-oProxy", false, false, false},
      {"vpn.tessal.localhost", false, false, true},
      {"::1", false, false, true},
      {"a b", false, false, false},
      {"", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isIPv4Address(row.text), row.address);
    EXPECT_EQ(isIPv4Cidr(row.text), row.cidr);
    EXPECT_EQ(isEndpointHost(row.text), row.host);
  }
}

// What the app sends: a host route to the gateway, an address beside it.
const helperkit::TunnelConfig kAppTunnel{"",         "10.137.0.2", "", "vpn.localhost", 51820, "10.137.0.1/32",
                                         "10.137.0.1", "",           ""};

TEST(TunnelConfigCheck, FirstInvalidFieldIsNamed) {
  EXPECT_EQ(invalidTunnelField(kAppTunnel), std::nullopt);
  struct Row {
    const char* name;
    const char* want;
    void (*spoil)(helperkit::TunnelConfig&);
  };
  const Row rows[] = {
      {"option as address", "address", [](helperkit::TunnelConfig& c) { c.address = "-10.0.0.1"; }},
      {"words after the gateway", "gatewayIP", [](helperkit::TunnelConfig& c) { c.gatewayIP = "10.137.0.1 up"; }},
      {"address as allowedIPs", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.137.0.1"; }},
      {"default route", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "0.0.0.0/0"; }},
      {"prefix 0 whatever the address", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.0.0.0/0"; }},
      // Together these two halves are a default route.
      {"lower half of everything", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "0.0.0.0/1"; }},
      {"upper half of everything", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "128.0.0.0/1"; }},
      {"public host", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "1.1.1.1/32"; }},
      {"private but wider than /24", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.137.0.0/23"; }},
      {"all of 10/8", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.0.0.0/8"; }},
      // Private networks the machine reaches through its default route.
      {"the cloud's resolver network", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "172.31.0.0/24"; }},
      {"a company network", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.20.5.0/24"; }},
      {"a host past the tunnel network", "allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.138.0.1/32"; }},
      {"a host below the tunnel network", "allowedIPs",
       [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.136.255.255/32"; }},
      {"public gateway", "gatewayIP", [](helperkit::TunnelConfig& c) { c.gatewayIP = "1.1.1.1"; }},
      {"gateway beside allowedIPs", "gatewayIP", [](helperkit::TunnelConfig& c) { c.gatewayIP = "10.137.0.3"; }},
      {"address inside allowedIPs", "address", [](helperkit::TunnelConfig& c) { c.address = "10.137.0.1"; }},
      {"address inside a /24 allowedIPs", "address",
       [](helperkit::TunnelConfig& c) {
         c.allowedIPs = "10.137.0.0/24";
         c.address = "10.137.0.200";
       }},
      {"no port", "endpointPort", [](helperkit::TunnelConfig& c) { c.endpointPort = 0; }},
      {"port past 65535", "endpointPort", [](helperkit::TunnelConfig& c) { c.endpointPort = 65536; }},
      {"newline in the host", "endpointHost", [](helperkit::TunnelConfig& c) { c.endpointHost = "host\n"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy per row, so spoiled fields do not carry over into the next row.
    auto config = kAppTunnel;
    row.spoil(config);
    EXPECT_EQ(invalidTunnelField(config), row.want);
  }

  // A small network of the tunnel's own, the gateway and the address apart,
  // up to the top of the tunnel network.
  auto network = kAppTunnel;
  network.allowedIPs = "10.137.255.0/24";
  network.gatewayIP = "10.137.255.1";
  EXPECT_EQ(invalidTunnelField(network), std::nullopt);
}

TEST(TunnelConfigCheck, TunnelAddressLiesInTheTunnelNetwork) {
  struct Row {
    const char* name;
    const char* address;
    bool usable;
  };
  const Row rows[] = {
      {"bottom of 10.137/16", "10.137.0.0", true},
      {"beside the gateway", "10.137.0.2", true},
      {"top of 10.137/16", "10.137.255.255", true},
      {"below 10.137/16", "10.136.255.255", false},
      {"past 10.137/16", "10.138.0.0", false},
      {"elsewhere in 10/8", "10.200.3.4", false},
      {"the cloud's resolver network", "172.31.0.5", false},
      {"192.168/16", "192.168.44.5", false},
      {"100.64/10", "100.64.0.1", false},
      {"public", "198.51.100.7", false},
      {"loopback", "127.0.0.1", false},
      {"unspecified", "0.0.0.0", false},
      {"multicast", "224.0.0.1", false},
      {"broadcast", "255.255.255.255", false},
      {"link-local", "169.254.169.254", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = kAppTunnel;
    config.address = row.address;
    EXPECT_EQ(invalidTunnelField(config), row.usable ? std::nullopt : std::optional<std::string>("address"));
  }
}

// A machine on the LAN 192.168.1.0/24 (router 192.168.1.1) with Docker's
// bridge, a second LAN that happens to use part of the tunnel network
// (10.137.200.0/24 on eth1) and another tunnel, as /proc/net/route prints it
// on a little-endian machine, and its interfaces' addresses.
HostNetworks lanMachine() {
  // The header line comes first, as in the file. Each following line gives an interface with its
  // destination, gateway, flags and mask in hex.
  HostNetworks networks = parseRouteTable(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00C8890A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "tessal3\t018A890A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n");
  // Each interface's own address is added as a /32 network. A route or address equal to it then
  // overlaps, even where no routed network covers it.
  for (auto [interface, address] : {std::pair{"lo", 0x7F000001u}, std::pair{"eth0", 0xC0A80117u},
                                    std::pair{"eth1", 0x0A89C817u}, std::pair{"docker0", 0xAC110001u},
                                    std::pair{"tessal3", 0x0A898A02u}}) {
    networks.push_back({interface, {address, 32}});
  }
  return networks;
}

// No interface is the caller's own here, so eth1's second LAN and tessal3's route both count
// against the tunnel. allowedIPs is tested before address, and "next to the second LAN" shows that
// an adjacent /24 does not overlap.
TEST(TunnelConfigCheck, TunnelTakesOverNoNetworkOfAnotherInterface) {
  const HostNetworks networks = lanMachine();
  struct Row {
    const char* name;
    const char* allowedIPs;
    const char* gateway;
    const char* address;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"the app's tunnel beside the default route", "10.137.0.1/32", "10.137.0.1", "10.137.0.2", std::nullopt},
      {"the second LAN's prefix", "10.137.200.0/24", "10.137.200.1", "10.137.0.2", "allowedIPs"},
      {"one host of the second LAN", "10.137.200.50/32", "10.137.200.50", "10.137.0.2", "allowedIPs"},
      {"the machine's own address there", "10.137.200.23/32", "10.137.200.23", "10.137.0.2", "allowedIPs"},
      {"an address in the second LAN", "10.137.0.1/32", "10.137.0.1", "10.137.200.9", "address"},
      {"the machine's own address as address", "10.137.0.1/32", "10.137.0.1", "10.137.200.23", "address"},
      {"another tunnel's route", "10.137.138.1/32", "10.137.138.1", "10.137.0.2", "allowedIPs"},
      {"another tunnel's address", "10.137.0.1/32", "10.137.0.1", "10.137.138.2", "address"},
      {"next to the second LAN", "10.137.201.0/24", "10.137.201.1", "10.137.202.4", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = kAppTunnel;
    config.allowedIPs = row.allowedIPs;
    config.gatewayIP = row.gateway;
    config.address = row.address;
    // Each row must pass invalidTunnelField first, so only the overlap check decides the expected
    // value.
    ASSERT_EQ(invalidTunnelField(config), std::nullopt);
    EXPECT_EQ(fieldTakingOverHostNetwork(config, networks, {}), row.want);
  }

  // The caller's own tunnel, being replaced, holds nothing against the new one.
  auto again = kAppTunnel;
  again.allowedIPs = "10.137.138.1/32";
  again.gatewayIP = "10.137.138.1";
  again.address = "10.137.138.2";
  // Naming tessal3 as the caller's own drops its route and address from the comparison. Naming
  // another interface leaves them in place, so the route is refused again.
  const std::string own[] = {"tessal3"};
  EXPECT_EQ(fieldTakingOverHostNetwork(again, networks, own), std::nullopt);
  const std::string other[] = {"tessal4"};
  EXPECT_EQ(fieldTakingOverHostNetwork(again, networks, other), "allowedIPs");
}

TEST(TunnelConfigCheck, RoutesEndpoint) {
  struct Row {
    const char* allowedIPs;
    const char* endpoint;
    bool routed;
  };
  const Row rows[] = {
      {"203.0.113.0/24", "203.0.113.5", true},
      {"203.0.113.5/32", "203.0.113.5", true},
      {"128.0.0.0/1", "203.0.113.5", true},
      {"203.0.113.4/31", "203.0.113.5", true},
      {"203.0.113.6/31", "203.0.113.5", false},
      {"203.0.112.0/24", "203.0.113.5", false},
      {"10.137.0.1/32", "127.0.0.1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.allowedIPs) + " " + row.endpoint);
    EXPECT_EQ(routesEndpoint(row.allowedIPs, row.endpoint), row.routed);
  }
}

}  // namespace
}  // namespace tessal::helper

#include "macapp/Sources/TessalHelper/tunnel_config_check.h"

#include <gtest/gtest.h>

namespace tessal::helper {
namespace {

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

TEST(TunnelConfigCheck, FirstInvalidFieldIsNamed) {
  helperkit::TunnelConfig good{"", "10.137.0.2", "", "vpn.localhost", 51820, "10.137.0.1/32", "10.137.0.1", "", ""};
  EXPECT_EQ(invalidTunnelField(good), std::nullopt);
  struct Row {
    const char* want;
    void (*spoil)(helperkit::TunnelConfig&);
  };
  const Row rows[] = {
      {"address", [](helperkit::TunnelConfig& c) { c.address = "-10.0.0.1"; }},
      {"gatewayIP", [](helperkit::TunnelConfig& c) { c.gatewayIP = "10.137.0.1 up"; }},
      {"allowedIPs", [](helperkit::TunnelConfig& c) { c.allowedIPs = "10.137.0.1"; }},
      {"endpointPort", [](helperkit::TunnelConfig& c) { c.endpointPort = 0; }},
      {"endpointPort", [](helperkit::TunnelConfig& c) { c.endpointPort = 65536; }},
      {"endpointHost", [](helperkit::TunnelConfig& c) { c.endpointHost = "host\n"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    auto config = good;
    row.spoil(config);
    EXPECT_EQ(invalidTunnelField(config), row.want);
  }
}

TEST(TunnelConfigCheck, TunnelEndsAreOrdinaryUnicastAddresses) {
  struct Row {
    const char* name;
    const char* address;
    bool usable;
  };
  const Row rows[] = {
      {"private", "10.137.0.2", true},
      {"public", "198.51.100.7", true},
      {"just past loopback", "128.0.0.1", true},
      {"just below link-local", "169.253.255.255", true},
      {"just below multicast", "223.255.255.255", true},
      {"loopback", "127.0.0.1", false},
      {"loopback network", "127.18.0.9", false},
      {"unspecified", "0.0.0.0", false},
      {"multicast", "224.0.0.1", false},
      {"top of multicast", "239.255.255.255", false},
      {"broadcast", "255.255.255.255", false},
      {"link-local", "169.254.169.254", false},
  };
  const helperkit::TunnelConfig good{"", "10.137.0.2", "", "vpn.localhost", 51820, "10.137.0.1/32", "10.137.0.1",
                                     "", ""};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isTunnelEndAddress(row.address), row.usable);
    auto asAddress = good;
    asAddress.address = row.address;
    EXPECT_EQ(invalidTunnelField(asAddress), row.usable ? std::nullopt : std::optional<std::string>("address"));
    auto asGateway = good;
    asGateway.gatewayIP = row.address;
    EXPECT_EQ(invalidTunnelField(asGateway), row.usable ? std::nullopt : std::optional<std::string>("gatewayIP"));
  }
}

TEST(TunnelConfigCheck, AllowedIPsNeitherDefaultRouteNorHoldingTheEndpoint) {
  helperkit::TunnelConfig config{"", "10.137.0.2", "", "vpn.localhost", 51820, "0.0.0.0/0", "10.137.0.1", "", ""};
  EXPECT_EQ(invalidTunnelField(config), "allowedIPs");
  config.allowedIPs = "10.0.0.0/0";  // prefix 0 whatever the address
  EXPECT_EQ(invalidTunnelField(config), "allowedIPs");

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

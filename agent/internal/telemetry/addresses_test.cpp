#include "agent/internal/telemetry/addresses.h"

#include <gtest/gtest.h>

namespace tessal::telemetry {
namespace {

TEST(IsWireguardIP, OnlyTheServiceNetwork) {
  struct Row {
    const char* address;
    bool want;
  };
  const Row rows[] = {
      {"10.137.0.0", true},       {"10.137.4.2", true},     {"10.137.255.255", true}, {"::ffff:10.137.4.2", true},
      {"10.136.255.255", false},  {"10.138.0.1", false},    {"192.168.1.2", false},   {"fd00::1", false},
      {"10.137.4", false},        {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(isWireguardIP(row.address), row.want);
  }
}

std::vector<NetInterface> machine() {
  return {
      {"lo", true, true, {"127.0.0.1", "::1"}},
      {"wg0", true, false, {"10.137.4.2"}},
      {"docker0", true, false, {"172.17.0.1"}},
      {"br-1a2b", true, false, {"172.18.0.1"}},
      {"veth9", true, false, {"192.168.99.1"}},
      {"eth1", false, false, {"192.168.50.5"}},
      {"eth0", true, false, {"fe80::1", "203.0.113.9", "192.168.1.20", "10.0.0.7"}},
  };
}

TEST(WireguardIP, FirstServiceAddressOnAnUpInterface) {
  EXPECT_EQ(wireguardIP(machine()), "10.137.4.2");

  // With wg0 down, no service address sits on an up interface, so the answer is empty.
  auto down = machine();
  down[1].up = false;
  EXPECT_EQ(wireguardIP(down), "");

  // The mapped form comes back as dotted IPv4 text, without the ::ffff: prefix.
  std::vector<NetInterface> mapped{{"utun3", true, false, {"fe80::2", "::ffff:10.137.9.9"}}};
  EXPECT_EQ(wireguardIP(mapped), "10.137.9.9");
}

TEST(LocalIP, OutboundUnlessItIsTheTunnelThenFirstPrivateAddress) {
  struct Row {
    const char* name;
    std::vector<NetInterface> interfaces;
    const char* outbound;
    const char* want;
  };
  // The only private address besides the tunnel is on a docker bridge, so localIP falls back to
  // the outbound address even when that address is the tunnel's.
  std::vector<NetInterface> bridgesOnly{{"lo", true, true, {"127.0.0.1"}},
                                        {"wg0", true, false, {"10.137.4.2"}},
                                        {"docker0", true, false, {"172.17.0.1"}}};
  const Row rows[] = {
      {"outbound address", machine(), "192.168.1.77", "192.168.1.77"},
      {"outbound is the tunnel: skip wg0, bridges, down and public", machine(), "10.137.4.2", "192.168.1.20"},
      {"no outbound", machine(), "", "192.168.1.20"},
      {"nothing private left: the tunnel address", bridgesOnly, "10.137.4.2", "10.137.4.2"},
      {"nothing at all", bridgesOnly, "", ""},
      {"172.16/12 edges", {{"en0", true, false, {"172.32.0.1", "172.31.255.1"}}}, "", "172.31.255.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(localIP(row.interfaces, row.outbound), row.want);
  }
}

}  // namespace
}  // namespace tessal::telemetry

#include "Platform/firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using testsupport::writeText;

// A tree of /etc and /proc holding what each firewall leaves; the first
// that runs wins, in the order a frontend before the rules it writes.
TEST(FirewallTest, TheFirewallIsKnownByWhatItLeavesOnThisComputer) {
  auto process = [](const char* name) {
    return [=](const fs::path& root) {
      fs::create_directories(root / "proc/4242");
      writeText(root / "proc/4242/comm", std::string(name) + "\n");
    };
  };
  auto file = [](const char* relative, const char* text) {
    return [=](const fs::path& root) {
      fs::create_directories((root / relative).parent_path());
      writeText(root / relative, text);
    };
  };
  auto ufw = file("etc/ufw/ufw.conf", "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n");
  auto nft = file("etc/systemd/system/sysinit.target.wants/nftables.service", "");
  struct Row {
    const char* name;
    std::vector<std::function<void(const fs::path&)>> make;
    Firewall found;
  } rows[] = {
      {"nothing", {}, Firewall::unknown},
      {"firewalld's process", {process("firewalld"), ufw}, Firewall::firewalld},
      {"another process", {process("firewall-applet")}, Firewall::unknown},
      {"ufw enabled, beside nftables' service", {ufw, nft}, Firewall::ufw},
      {"ufw installed, not enabled", {file("etc/ufw/ufw.conf", "ENABLED=no\n")}, Firewall::unknown},
      {"nftables' service enabled", {nft, file("etc/nftables.conf", "flush ruleset\n")}, Firewall::nftables},
      {"nftables' rules only, the service not enabled", {file("etc/nftables.conf", "flush ruleset\n")},
       Firewall::unknown},
      {"iptables' saved rules loaded at boot",
       {file("etc/systemd/system/multi-user.target.wants/netfilter-persistent.service", "")}, Firewall::iptables},
  };
  for (const Row& row : rows) {
    testsupport::TempDir root;
    for (const auto& make : row.make) make(root.path());
    EXPECT_EQ(runningFirewall(root.path()), row.found) << row.name;
  }
}

// Each firewall's own command, for just the address and port; where no
// address is known, no command names one.
TEST(FirewallTest, EachFirewallGetsItsOwnStep) {
  struct Row {
    Firewall firewall;
    QString address;
    FirewallStep step;
  } rows[] = {
      {Firewall::firewalld, "172.17.0.1",
       {"This computer runs firewalld. An administrator lets them through by running this as root:",
        "firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" destination address=\"172.17.0.1\" port "
        "port=\"8443\" protocol=\"tcp\" accept' && firewall-cmd --reload"}},
      {Firewall::ufw, "172.17.0.1",
       {"This computer runs ufw. An administrator lets them through by running this as root:",
        "ufw allow proto tcp to 172.17.0.1 port 8443"}},
      {Firewall::ufw, "", {"This computer runs ufw: an administrator lets them through in its settings.", ""}},
      {Firewall::nftables, "172.17.0.1",
       {"This computer loads its firewall rules from /etc/nftables.conf: an administrator adds a rule there that "
        "accepts them, then runs this as root:",
        "systemctl reload nftables"}},
      {Firewall::iptables, "172.17.0.1",
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. An administrator lets them through, "
        "and keeps that, by running this as root:",
        "iptables -I INPUT -p tcp -d 172.17.0.1 --dport 8443 -j ACCEPT && netfilter-persistent save"}},
      {Firewall::iptables, "",
       {"This computer loads its firewall rules from /etc/iptables/rules.v4: an administrator adds a rule there "
        "that accepts them.",
        ""}},
      {Firewall::unknown, "172.17.0.1",
       {"An administrator finds the rule that drops them by running this as root:", "nft list ruleset"}},
  };
  for (const Row& row : rows) {
    const FirewallStep step = allowTcpStep(row.firewall, row.address, 8443);
    EXPECT_EQ(step.text, row.step.text) << static_cast<int>(row.firewall);
    EXPECT_EQ(step.command, row.step.command) << static_cast<int>(row.firewall);
  }
}

// The tunnel's outgoing UDP: a port, no address (the server may be a name,
// which ufw does not take).
TEST(FirewallTest, OutgoingUdpGetsEachFirewallsOwnStep) {
  struct Row {
    Firewall firewall;
    QString command;
  } rows[] = {
      {Firewall::firewalld, "firewall-cmd --list-all-policies"},
      {Firewall::ufw, "ufw allow out 51820/udp"},
      {Firewall::nftables, "systemctl reload nftables"},
      {Firewall::iptables, "iptables -I OUTPUT -p udp --dport 51820 -j ACCEPT && netfilter-persistent save"},
      {Firewall::unknown, "nft list ruleset"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(allowOutgoingUdpStep(row.firewall, 51820).command, row.command) << static_cast<int>(row.firewall);
  }
  EXPECT_EQ(allowOutgoingUdpStep(Firewall::firewalld, 51820).text,
            "This computer runs firewalld, which stops outgoing traffic only by a policy. An administrator lists "
            "them by running this as root:");
}

}  // namespace
}  // namespace tessal::app

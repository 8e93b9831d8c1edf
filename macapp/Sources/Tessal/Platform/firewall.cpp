#include "Platform/firewall.h"

#include <fstream>
#include <string>

#include "Core/user_text.h"
#include "Platform/process_table.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

bool runsProcess(const fs::path& root, const char* name) {
  const ProcessTable processes(root / "proc");
  for (pid_t pid : processes.allPIDs()) {
    if (processes.processName(pid) == name) return true;
  }
  return false;
}

// ufw.conf's ENABLED=yes: ufw loads its rules at boot and keeps them.
bool ufwEnabled(const fs::path& root) {
  std::ifstream conf(root / "etc/ufw/ufw.conf");
  for (std::string line; std::getline(conf, line);) {
    if (line == "ENABLED=yes" || line == "ENABLED=\"yes\"") return true;
  }
  return false;
}

// A service systemd starts at boot: its link in a target's wants folder.
bool serviceEnabled(const fs::path& root, const char* target, const char* service) {
  std::error_code ec;
  return fs::exists(root / "etc/systemd/system" / (std::string(target) + ".wants") / service, ec);
}

}  // namespace

Firewall runningFirewall(const fs::path& root) {
  if (runsProcess(root, "firewalld")) return Firewall::firewalld;
  if (ufwEnabled(root)) return Firewall::ufw;
  if (serviceEnabled(root, "sysinit.target", "nftables.service")) return Firewall::nftables;
  if (serviceEnabled(root, "multi-user.target", "netfilter-persistent.service")) return Firewall::iptables;
  return Firewall::unknown;
}

FirewallStep allowTcpStep(Firewall firewall, const QString& address, int port) {
  const QString portText = QString::number(port);
  const QString byRunning = userText("An administrator lets them through by running this as root:");
  if (address.isEmpty() && (firewall == Firewall::firewalld || firewall == Firewall::ufw)) {
    return {userText("This computer runs %1: an administrator lets them through in its settings.")
                .arg(firewall == Firewall::firewalld ? QStringLiteral("firewalld") : QStringLiteral("ufw")),
            {}};
  }
  switch (firewall) {
    case Firewall::firewalld:
      return {userText("This computer runs firewalld.") + u' ' + byRunning,
              QStringLiteral("firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" destination address=\"%1\" "
                             "port port=\"%2\" protocol=\"tcp\" accept' && firewall-cmd --reload")
                  .arg(address, portText)};
    case Firewall::ufw:
      return {userText("This computer runs ufw.") + u' ' + byRunning,
              QStringLiteral("ufw allow proto tcp to %1 port %2").arg(address, portText)};
    case Firewall::nftables:
      return {userText("This computer loads its firewall rules from /etc/nftables.conf: an administrator adds a rule "
                       "there that accepts them, then runs this as root:"),
              QStringLiteral("systemctl reload nftables")};
    case Firewall::iptables:
      if (address.isEmpty()) {
        return {userText("This computer loads its firewall rules from /etc/iptables/rules.v4: an administrator adds "
                         "a rule there that accepts them."),
                {}};
      }
      return {userText("This computer loads its firewall rules from /etc/iptables/rules.v4. An administrator lets "
                       "them through, and keeps that, by running this as root:"),
              QStringLiteral("iptables -I INPUT -p tcp -d %1 --dport %2 -j ACCEPT && netfilter-persistent save")
                  .arg(address, portText)};
    case Firewall::unknown: break;
  }
  return {userText("An administrator finds the rule that drops them by running this as root:"),
          QStringLiteral("nft list ruleset")};
}

FirewallStep allowOutgoingUdpStep(Firewall firewall, int port) {
  const QString portText = QString::number(port);
  switch (firewall) {
    case Firewall::firewalld:
      return {userText("This computer runs firewalld, which stops outgoing traffic only by a policy. An "
                       "administrator lists them by running this as root:"),
              QStringLiteral("firewall-cmd --list-all-policies")};
    case Firewall::ufw:
      return {userText("This computer runs ufw. An administrator lets it through by running this as root:"),
              QStringLiteral("ufw allow out %1/udp").arg(portText)};
    case Firewall::nftables:
      return {userText("This computer loads its firewall rules from /etc/nftables.conf: an administrator adds a rule "
                       "there that accepts it, then runs this as root:"),
              QStringLiteral("systemctl reload nftables")};
    case Firewall::iptables:
      return {userText("This computer loads its firewall rules from /etc/iptables/rules.v4. An administrator lets it "
                       "through, and keeps that, by running this as root:"),
              QStringLiteral("iptables -I OUTPUT -p udp --dport %1 -j ACCEPT && netfilter-persistent save").arg(portText)};
    case Firewall::unknown: break;
  }
  return {userText("An administrator finds the rule that drops it by running this as root:"),
          QStringLiteral("nft list ruleset")};
}

}  // namespace tessal::app

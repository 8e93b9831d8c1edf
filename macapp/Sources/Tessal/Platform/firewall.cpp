#include "Platform/firewall.h"

#include <QHostAddress>
#include <QStringList>
#include <fstream>
#include <optional>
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

// The address a command may hold: an IP address that is neither loopback nor
// "any". The command holds its canonical form, never the text it came from.
std::optional<QHostAddress> commandAddress(const QString& text) {
  QHostAddress address;
  if (!address.setAddress(text) || address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv4) ||
      address == QHostAddress(QHostAddress::AnyIPv6)) {
    return std::nullopt;
  }
  return address;
}

// The address as a rule that changes iptables' rules holds it: only where
// netfilter-persistent keeps them, for an IPv4 address (iptables takes no
// other) and a port that is one. Its canonical form is digits and dots, one
// word for the shell and for iptables-restore alike.
std::optional<QString> ruleAddress(Firewall firewall, const std::optional<QHostAddress>& address, int port) {
  if (firewall != Firewall::iptables || !address || address->protocol() != QAbstractSocket::IPv4Protocol ||
      port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return address->toString();
}

// A rule's arguments as a command that holds until the next boot, and as
// the line of rules.v4 (an iptables-restore file, which refuses a line
// beginning with "iptables" and then loads none of its rules) that keeps it.
FirewallStep ruleStep(const QString& text, const QString& rule) {
  return {text, QStringLiteral("iptables ") + rule,
          userText("To keep it, an administrator adds this line to /etc/iptables/rules.v4, in its *filter section "
                   "before that section's COMMIT:"),
          rule};
}

QString whoFilters(Firewall firewall) {
  switch (firewall) {
    case Firewall::firewalld: return userText("This computer runs firewalld.");
    case Firewall::ufw: return userText("This computer runs ufw.");
    case Firewall::nftables: return userText("This computer loads its firewall rules from /etc/nftables.conf.");
    case Firewall::iptables: return userText("This computer loads its firewall rules from /etc/iptables/rules.v4.");
    case Firewall::unknown: break;
  }
  return {};
}

// ufw and firewalld accept all that leaves through lo before any rule of
// theirs, and the bridge's connections leave there: the output chain sees
// the interface they were routed to before Docker's rewrite.
QString whoFiltersTheBridge(Firewall firewall) {
  switch (firewall) {
    case Firewall::firewalld:
      return userText("This computer runs firewalld, whose rules let these connections out: it accepts all that "
                      "leaves through the loopback interface, as these do, before any rule of its own. So a rule "
                      "outside firewalld's drops them.");
    case Firewall::ufw:
      return userText("This computer runs ufw, whose rules let these connections out: it accepts all that leaves "
                      "through the loopback interface, as these do, before any rule of its own. So a rule outside "
                      "ufw's drops them.");
    default: return whoFilters(firewall);
  }
}

// The rules as the firewall keeps them. With nf_tables behind iptables,
// nftables lists every table, iptables' too; with legacy, iptables' rules
// (ufw's and netfilter-persistent's) list only through iptables-save, and a
// firewall that keeps its own in nftables needs both.
QString listing(Firewall firewall, IptablesBackend backend) {
  const bool inNftables = firewall == Firewall::firewalld || firewall == Firewall::nftables;
  if (backend == IptablesBackend::legacy) {
    return inNftables ? QStringLiteral("iptables-save; nft list ruleset") : QStringLiteral("iptables-save");
  }
  return firewall == Firewall::ufw || firewall == Firewall::iptables ? QStringLiteral("iptables-save")
                                                                      : QStringLiteral("nft list ruleset");
}

// What drops the bridge's connections beside ufw is outside ufw's rules:
// with nf_tables, nftables lists every table, ufw's with the rest.
QString bridgeListing(Firewall firewall, IptablesBackend backend) {
  if (firewall == Firewall::ufw && backend == IptablesBackend::nftables) return QStringLiteral("nft list ruleset");
  return listing(firewall, backend);
}

// Output rules see the proxy's container's address, which Docker's DNAT
// rule for the port names: in iptables-save's words wherever the listing
// begins with it (always with legacy), else in nftables' own.
QString containerAddressShownBy(const QString& listed, int port) {
  const QString iptablesSave = QStringLiteral("iptables-save");
  const QString text =
      listed.startsWith(iptablesSave)
          ? userText("%1 shows that address after \"--to-destination\" in Docker's rule for port %2").arg(iptablesSave)
          : userText("%1 shows that address after \"dnat to\" in Docker's rule for port %2").arg("nft list ruleset");
  return text.arg(QString::number(port));
}

QString joined(std::initializer_list<QString> sentences) {
  QStringList shown;
  for (const QString& sentence : sentences) {
    if (!sentence.isEmpty()) shown << sentence;
  }
  return shown.join(u' ');
}

}  // namespace

Firewall runningFirewall(const fs::path& root) {
  if (runsProcess(root, "firewalld")) return Firewall::firewalld;
  if (ufwEnabled(root)) return Firewall::ufw;
  if (serviceEnabled(root, "sysinit.target", "nftables.service")) return Firewall::nftables;
  if (serviceEnabled(root, "multi-user.target", "netfilter-persistent.service")) return Firewall::iptables;
  return Firewall::unknown;
}

IptablesBackend iptablesBackend(const fs::path& root) {
  for (const char* command : {"usr/sbin/iptables", "sbin/iptables"}) {
    fs::path at = root / command;
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) continue;
    // Each link of the chain, its absolute targets taken under root; a
    // chain that loops ends at the bound.
    for (int hops = 0; hops < 16 && fs::is_symlink(at, ec); ++hops) {
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) break;
      at = target.is_absolute() ? root / target.relative_path() : at.parent_path() / target;
      if (at.filename().string().find("legacy") != std::string::npos) return IptablesBackend::legacy;
    }
    return IptablesBackend::nftables;
  }
  return IptablesBackend::nftables;
}

FirewallStep bridgeStep(Firewall firewall, IptablesBackend backend, const QString& address, int port) {
  const QString through = joined(
      {whoFiltersTheBridge(firewall),
       userText("Docker's rules send these connections on to the proxy's container: they leave through an output "
                "chain, and the answers come back through an input chain as an established connection.")});
  const QString listed = bridgeListing(firewall, backend);
  const QString shownBy = containerAddressShownBy(listed, port);
  // An address that is none came from a broken lease file, not a firewall.
  const std::optional<QHostAddress> bridge = commandAddress(address);
  if (!bridge) {
    return {joined({through, userText("An administrator looks for a rule or policy of an output chain that drops TCP "
                                      "to the proxy's container's address, port %1 (as root, %2).")
                                 .arg(QString::number(port), shownBy)}),
            {}};
  }
  if (const auto word = ruleAddress(firewall, bridge, port)) {
    // The connection's destination before Docker's rewrite names it alone.
    // The rule lasts until the next boot: netfilter-persistent's save would
    // keep it, but with Docker's chains of the moment.
    return ruleStep(joined({through, userText("An administrator lets them out by running this as root, which holds "
                                              "until the next boot:")}),
                    QStringLiteral("-I OUTPUT -p tcp -m conntrack --ctorigdst %1 --ctorigdstport %2 -j ACCEPT")
                        .arg(*word, QString::number(port)));
  }
  return {joined({through, userText("An administrator finds what drops them by running this as root and looking for "
                                    "a rule or policy of an output chain that drops TCP to the proxy's container's "
                                    "address, port %1 (%2):")
                               .arg(QString::number(port), shownBy)}),
          listed};
}

FirewallStep tunnelStep(Firewall firewall, IptablesBackend backend, const QString& endpoint, int port) {
  if (const auto word = ruleAddress(firewall, commandAddress(endpoint), port)) {
    return ruleStep(joined({whoFilters(firewall), userText("An administrator lets it out by running this as root, "
                                                           "which holds until the next boot:")}),
                    QStringLiteral("-I OUTPUT -p udp -d %1 --dport %2 -j ACCEPT").arg(*word, QString::number(port)));
  }
  return {joined({whoFilters(firewall),
                  userText("An administrator finds what drops it by running this as root and looking for a rule or "
                           "policy of an output chain that drops it:")}),
          listing(firewall, backend)};
}

}  // namespace tessal::app

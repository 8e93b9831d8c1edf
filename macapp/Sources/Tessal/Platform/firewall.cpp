#include "Platform/firewall.h"

#include <QHostAddress>
#include <QStringList>
#include <fstream>
#include <optional>
#include <string>

#include "Core/shell_word.h"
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

// The address as a rule that changes iptables' rules holds it, as a shell
// word: only where netfilter-persistent keeps them, for an IPv4 address
// (iptables takes no other) and a port that is one.
std::optional<QString> ruleAddress(Firewall firewall, const std::optional<QHostAddress>& address, int port) {
  if (firewall != Firewall::iptables || !address || address->protocol() != QAbstractSocket::IPv4Protocol ||
      port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return QString::fromStdString(shellWord(address->toString().toStdString()));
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

// The rules as the firewall keeps them: ufw's and netfilter-persistent's
// through iptables, the others' in nftables (which shows iptables' too).
QString listing(Firewall firewall) {
  return firewall == Firewall::ufw || firewall == Firewall::iptables ? QStringLiteral("iptables-save")
                                                                      : QStringLiteral("nft list ruleset");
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

FirewallStep bridgeStep(Firewall firewall, const QString& address, int port) {
  const QString through = joined(
      {whoFilters(firewall), userText("Docker's rules send these connections on to the proxy's container, so they pass "
                                      "an output chain, never an input one.")});
  // An address that is none came from a broken lease file, not a firewall.
  const std::optional<QHostAddress> bridge = commandAddress(address);
  if (!bridge) {
    return {joined({through, userText("An administrator looks for a rule or policy of an output chain that drops TCP "
                                      "to that container's address, port %1.")
                                 .arg(port)}),
            {}};
  }
  if (const auto word = ruleAddress(firewall, bridge, port)) {
    // The connection's destination before Docker's rewrite names it alone.
    // The rule lasts until the next boot: netfilter-persistent's save would
    // keep it, but with Docker's chains of the moment.
    return {joined({through, userText("An administrator lets them out by running this as root; that holds until the "
                                      "next boot, and the same rule added to /etc/iptables/rules.v4 keeps it:")}),
            QStringLiteral("iptables -I OUTPUT -p tcp -m conntrack --ctorigdst %1 --ctorigdstport %2 -j ACCEPT")
                .arg(*word, QString::number(port))};
  }
  // Output rules see the container's address, and as the interface the
  // loopback one, where the connection was routed before the rewrite.
  return {joined({through, userText("An administrator finds what drops them by running this as root and looking for "
                                    "a rule or policy of an output chain that drops TCP to that container's address, "
                                    "port %1:")
                               .arg(port)}),
          listing(firewall)};
}

FirewallStep tunnelStep(Firewall firewall, const QString& endpoint, int port) {
  if (const auto word = ruleAddress(firewall, commandAddress(endpoint), port)) {
    return {joined({whoFilters(firewall),
                    userText("An administrator lets it out by running this as root; that holds until the next boot, "
                             "and the same rule added to /etc/iptables/rules.v4 keeps it:")}),
            QStringLiteral("iptables -I OUTPUT -p udp -d %1 --dport %2 -j ACCEPT")
                .arg(*word, QString::number(port))};
  }
  return {joined({whoFilters(firewall),
                  userText("An administrator finds what drops it by running this as root and looking for a rule or "
                           "policy of an output chain that drops it:")}),
          listing(firewall)};
}

}  // namespace tessal::app

#pragma once
// Which firewall this computer runs, as far as a user who may not read the
// kernel's rules can tell, and the step that finds or lifts what drops the
// app's connections to the engine's bridge, or the tunnel's. firewalld shows
// by its process; ufw by its own setting (ENABLED=yes); rules that nftables'
// or iptables' service loads at boot by that service being enabled, their
// settings in a file an administrator edits. The commands are an
// administrator's, run as root: most only list the rules. One that changes
// them is given only where it was seen to let the connections through, and
// none reloads a whole ruleset or saves Docker's rules with the rest.

#include <QString>
#include <filesystem>

namespace tessal::app {

enum class Firewall { unknown, firewalld, ufw, nftables, iptables };

// root: prefix of /etc and /proc ("/" on the machine itself).
Firewall runningFirewall(const std::filesystem::path& root = "/");

// What the iptables command works on, as `iptables -V` names it: nf_tables,
// whose rules nftables lists with its own, or legacy, whose rules (Docker's
// among them) only iptables-save lists.
enum class IptablesBackend { nftables, legacy };

// Read from where the command leads (Debian's alternatives link it to
// iptables-legacy or iptables-nft, names of xtables-legacy-multi and
// xtables-nft-multi, and the program `-V` runs names its own back end);
// nf_tables where no link names legacy. root: prefix of /usr, /sbin and /etc.
IptablesBackend iptablesBackend(const std::filesystem::path& root = "/");

struct FirewallStep {
  QString text;     // who does what; ends with ":" where the command follows
  QString command;  // "" where there is none
  // Where the command's rule is kept across boots, ending with ":", and the
  // line for that file in its own form; both "" where none is.
  QString keepText;
  QString keepLine;
  bool operator==(const FirewallStep&) const = default;
};

// The step for the app's TCP connections to the engine's bridge at
// address:port. They come from this computer, and Docker's NAT sends them
// on to the proxy's container, so they leave through the output chain and
// their answers come back through the input one as an established
// connection. An address that is no IP address, or is loopback or "any",
// gets no command.
FirewallStep bridgeStep(Firewall firewall, IptablesBackend backend, const QString& address, int port);

// The step for the tunnel's outgoing UDP to endpoint:port, which the text
// before it names; a command holds the endpoint only where it is an IP
// address, so no command opens the port to every destination.
FirewallStep tunnelStep(Firewall firewall, IptablesBackend backend, const QString& endpoint, int port);

}  // namespace tessal::app

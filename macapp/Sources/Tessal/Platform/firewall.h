#pragma once
// Which firewall this computer runs, as far as a user who may not read the
// kernel's rules can tell, and the step that lets the app's connections to
// the engine's bridge, or the tunnel's, through it. firewalld shows by its process; ufw by
// its own setting (ENABLED=yes); rules that nftables' or iptables' service
// loads at boot by that service being enabled, their settings in a file an
// administrator edits. The commands are an administrator's, run as root.

#include <QString>
#include <filesystem>

namespace tessal::app {

enum class Firewall { unknown, firewalld, ufw, nftables, iptables };

// root: prefix of /etc and /proc ("/" on the machine itself).
Firewall runningFirewall(const std::filesystem::path& root = "/");

struct FirewallStep {
  QString text;     // what runs and who does what, ending where the command follows
  QString command;  // "" where the step names only where the settings are
  bool operator==(const FirewallStep&) const = default;
};

// How the firewall lets TCP to address:port through; address "" when it is
// not known, and then no command names it.
FirewallStep allowTcpStep(Firewall firewall, const QString& address, int port);

// How it lets outgoing UDP to a port through (the tunnel's). firewalld
// stops outgoing traffic only by a policy, so the step lists those.
FirewallStep allowOutgoingUdpStep(Firewall firewall, int port);

}  // namespace tessal::app

#pragma once
// What the interface says about hosting, derived from AppState's published
// state on every read: the verdict, the tray's status, the broken parts a
// repair restarts, the data disk's fill level, traffic figures and domain
// groupings. The kinds here, and the rules as functions of a snapshot of
// that state; AppState's members take the snapshot and call them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Models/enrollment_store.h"
#include "Models/hosting_domain.h"
#include "Models/hosting_instance.h"
#include "Models/traffic_client.h"
#include "Stack/agent_manager.h"
#include "Stack/vm_manager.h"
#include "AppState/app_state_types.h"
#include "AppState/tunnel_link.h"
#include "Platform/firewall.h"

namespace tessal::app {

enum class MenuBarStatus { attention, paused, starting, running, inactive };
enum class StoragePressure { none, ok, high, critical };
// The verdict's colour, as the kit's badges name their tones.
enum class VerdictTone { neutral, good, warning, bad };

struct HostingVerdict {
  std::string title;
  std::string detail;
  VerdictTone tone = VerdictTone::neutral;
  // A command that helps, for the user to run in a terminal; "" for none.
  std::string command;
  // Where what the command does is kept, ending with ":", and the line for
  // that file; "" for none.
  std::string keepText;
  std::string keepLine;
  bool operator==(const HostingVerdict&) const = default;
};

// What the running agent's link says of the cloud, while hosting should
// run: it refuses this computer, or it has not been reached for long; with
// the HTTP status the dial got (0 for none).
struct CloudTrouble {
  enum class Kind { refused, unreachable };
  Kind kind;
  int httpStatus = 0;
  bool operator==(const CloudTrouble&) const = default;
};

// A domain served by a process on this computer's port.
struct ReverseProxy {
  std::string domain;
  int port = 0;
  bool operator==(const ReverseProxy&) const = default;
};

// The text of a bridge whose probes time out (no answer, not even a
// refusal) while the tunnel is up: something filters them, the engine is
// not to blame. The watchdog clears an ingress error holding "local network".
inline constexpr const char* kLocalNetworkBlockedText =
    "Connections to Docker's bridge get no answer on the local network — a firewall rule probably drops them.";

// The published state the rules read, copied at one moment.
struct StatusSnapshot {
  bool actAsDevice = false;
  std::optional<MacEnrollment> enrollment;
  RunState runState = RunState::idle;
  bool isRestartingHosting = false;
  bool appsStopping = false;               // the store's containers are being stopped
  std::optional<std::string> appsError;    // why they did not stop or come back
  AgentManager::State agentState;
  std::optional<std::string> agentError;
  bool sessionExpired = false;
  bool isOnline = true;
  bool networkUp = true;  // a network path exists, whether or not the service answers
  bool tunnelUp = false;  // wireguard-go runs
  TunnelLink tunnelLink = TunnelLink::waiting;
  // The firewall this computer runs, as last looked for while the tunnel
  // got no answer.
  Firewall firewall = Firewall::unknown;
  IptablesBackend iptables = IptablesBackend::nftables;  // what iptables works on, read with it
  bool tunnelConfirmedDown = false;
  std::optional<std::string> tunnelError;
  VMManager::State vmState;
  bool vmOrphanConflict = false;
  bool ingressUp = false;
  bool ingressHTTPUp = false;
  int ingressMisses = 0;
  std::optional<std::string> ingressError;
  std::optional<std::string> proxyRefusal;  // the agent cannot take the ingress proxy: why
  std::optional<std::string> proxyHolder;   // whose it is; none: an earlier set-up's
  bool proxyVolumeOnly = false;             // of that set-up's proxy only its volume is left
  std::optional<std::string> proxyFailure;  // Caddy's words when the store's proxy refused its configuration
  std::optional<int> cloudLinkRefusal;      // the HTTP status that turns the agent's link away
  std::optional<int> cloudUnreachable;      // the link not up for long: its last dial's HTTP status, 0 for none
  bool localNetworkBlocked = false;
  bool userKeyPinned = false;
  std::vector<HostingInstance> instances;
  std::vector<HostingDomain> domains;
  std::optional<std::string> hostingError;
  std::optional<DeviceTraffic> traffic;
  std::optional<BillingUsage> usage;
};

// The filesystem that holds the engine's data root, as the load sampler
// last read it, in bytes.
struct DiskFigures {
  std::optional<int64_t> used;
  std::optional<int64_t> available;
};

// What the diagnostics report reads besides the snapshot.
struct DiagnosticFacts {
  std::chrono::system_clock::time_point now;
  std::string shortVersion;  // empty: unknown
  std::string version;       // empty: unknown
  std::optional<std::string> guestIP;
  std::optional<std::string> hostGatewayIP;
};

bool isSetUp(const StatusSnapshot& s);
// Why the runner could not use the host's engine, while that holds hosting
// back (an enrolled device, not paused, no restart running).
std::optional<EngineAccess> engineProblem(const StatusSnapshot& s);
bool isHostingFullyUp(const StatusSnapshot& s);
// Up with a recent handshake: only then does the Tessal network answer.
bool tunnelConnected(const StatusSnapshot& s);
// Why the tunnel is not connected, for its rows: waiting for the server, no
// answer (with the UDP port to allow), or held by another user's hosting;
// empty when connected or plainly down.
std::string tunnelNote(const StatusSnapshot& s);
// One hosting runs per computer: the detail when another user's (or an
// earlier set-up's) tunnel or proxy holds what this one needs, with what
// ends it. No repair can help, so such a part is not broken.
std::optional<std::string> heldByAnotherDetail(const StatusSnapshot& s);
// The detail while the store's own proxy refused its configuration, with
// Caddy's own words: a restart starts it with the same file, so this is
// told rather than repaired.
std::optional<std::string> proxyFailureDetail(const StatusSnapshot& s);
// None while the link is up, starting, or not known.
std::optional<CloudTrouble> cloudTrouble(const StatusSnapshot& s);
// The detail while the cloud turns the running agent's link away: nothing
// from the dashboard reaches this computer, and no restart helps (the
// agent's credential is what is refused), so it is told with what does.
std::optional<std::string> cloudRefusalDetail(const StatusSnapshot& s);
// The detail while the agent's link has not reached the cloud for long:
// nothing from the dashboard reaches this computer either, and the agent
// keeps trying.
std::optional<std::string> cloudUnreachableDetail(const StatusSnapshot& s);
// In repair order; empty unless an enrolled device is hosting and no
// restart runs. An engine that refuses this user is not among them: no
// restart can help before the user logs in again.
std::vector<HostingPart> brokenParts(const StatusSnapshot& s);
// The detail line of a broken part.
std::string brokenMessage(HostingPart part);
bool hasSystemError(const StatusSnapshot& s);
bool hasTemplateError(const StatusSnapshot& s);
bool canInstall(const StatusSnapshot& s);
// What an expired session means here: the apps and the tunnel keep running
// (the agent holds a credential of its own), but this app's lists go stale
// and hosting cannot start again until the user signs in.
std::string sessionExpiredDetail(const StatusSnapshot& s);
HostingVerdict hostingVerdict(const StatusSnapshot& s);
MenuBarStatus menuBarStatus(const StatusSnapshot& s);

// How full that filesystem is, 0 to 1, as df's Use% counts it: the bytes
// in use against those in use or still available (so space taken by
// anything else on it counts, and root's reserve, which installs cannot
// use, counts as neither); none while either figure is unknown or the two
// add up to nothing.
std::optional<double> storageFraction(const DiskFigures& disk);
StoragePressure storagePressure(const VMManager::State& vm, std::optional<double> fraction);

// Domains bound to a port above 0, by port; equal ports keep their order.
std::vector<ReverseProxy> reverseProxies(const std::vector<HostingDomain>& domains);
std::vector<HostingDomain> unboundDomains(const std::vector<HostingDomain>& domains);
std::vector<HostingDomain> domainsBoundTo(const std::vector<HostingDomain>& domains,
                                          const HostingInstance& instance);

std::string trafficAllowanceLabel(const std::optional<BillingUsage>& usage);
std::optional<double> trafficFraction(const std::optional<DeviceTraffic>& traffic,
                                      const std::optional<BillingUsage>& usage);

// 15 lines joined by line feeds, without a final one; the time in UTC.
std::string diagnosticSummary(const StatusSnapshot& s, const DiagnosticFacts& facts);

}  // namespace tessal::app

#pragma once
// The device's one WireGuard tunnel, run with wireguard-go: started on a new
// interface, configured over its UAPI socket through tunseal, addressed with
// ifconfig and routed with route; queried and stopped.
//
// One lock makes start, stop and status atomic with respect to each other.
// wireguard-go outlives the manager: nothing stops it when the helper ends.
//
// The tunnel belongs to the uid that started it: while its wireguard-go
// runs, another uid can neither stop it, nor read its state, nor replace it
// with a tunnel of its own (the refusal names the holder: kForeignTunnel
// + ": <user> (uid <n>)"), so one allowed user cannot redirect another's
// traffic.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/messages.h"
#include "macapp/Sources/TessalHelper/child_reaper.h"
#include "macapp/Sources/TessalHelper/tunnel_tools.h"

namespace tessal::helper {

inline constexpr std::string_view kForeignTunnel = helperkit::HelperConstants::foreignTunnel;

class TunnelManager {
 public:
  explicit TunnelManager(TunnelTools tools);

  // Stops the caller's running tunnel first, also when the new one then
  // fails; another uid's running tunnel fails the start with kForeignTunnel
  // and stays. The request's wireguardGoPath and tunsealPath are ignored (the
  // manager's own tools run). Error texts travel to the app as they stand:
  //   kForeignTunnel,
  //   "wireguard-go nicht gefunden: <path>", "ungültige WireGuard-Keys",
  //   "invalid tunnel configuration: <field>" (allowedIPs also when it
  //   holds the resolved endpoint; allowedIPs or address when it would take
  //   over a network of another interface, tunnel_config_check.h),
  //   "cannot read this computer's networks: <reason>",
  //   "Endpoint nicht auflösbar: <host>",
  //   "wireguard-go start: <reason>", "wireguard-go ist nicht hochgekommen",
  //   the launch failure of tunseal (wireguard-go keeps running, no counters),
  //   "/sbin/ifconfig fehlgeschlagen: <output>" (wireguard-go keeps running).
  // A failing route is ignored. Takes up to about 10 s waiting for
  // wireguard-go's UAPI socket.
  [[nodiscard]] Result<helperkit::TunnelStatus> start(const helperkit::TunnelConfig& config, uid_t caller);

  // up false unless wireguard-go runs; the counters when they can be read.
  // kForeignTunnel while another uid's tunnel runs.
  [[nodiscard]] Result<helperkit::TunnelStatus> status(uid_t caller);

  // Sends wireguard-go SIGTERM without waiting and forgets the tunnel.
  // kForeignTunnel, and nothing stopped, while another uid's tunnel runs.
  [[nodiscard]] Result<void> stop(uid_t caller);

  // Whether a wireguard-go of ours runs (for the helper's status report).
  bool processRunning();

 private:
  void stopLocked();
  bool runningLocked();
  [[nodiscard]] Result<void> ownedByLocked(uid_t caller);
  void reapStoppedLocked();
  std::vector<std::string> stoppingInterfacesLocked() const;
  [[nodiscard]] Result<std::string> uapiLocked(std::string_view request);
  std::string socketPathFor(const std::string& interface) const;
  std::optional<std::string> freeInterfaceName() const;
  bool waitForUapiSocket(const std::string& interface);

  const TunnelTools tools_;
  std::mutex mu_;
  std::optional<pid_t> process_;
  ChildReaper::Ended processEnded_;  // set with process_
  uid_t owner_ = 0;  // who started process_
  bool exited_ = false;  // process_ has ended and was reaped
  std::optional<std::string> interface_;
  bool configured_ = false;     // the configuration went through tunseal
  struct Stopped {
    pid_t pid;
    std::string interface;  // empty when it never came up
    ChildReaper::Ended ended;
  };
  std::vector<Stopped> stopped_;  // signalled, not yet seen ended
  ChildReaper reaper_;  // waits for every wireguard-go as it ends
};

}  // namespace tessal::helper

#pragma once
// Whether this machine can reach the internet, from two signals: the path
// monitor, which says at once when no usable network path exists, and a
// periodic GET of a connectivity-check address, which catches paths without
// working internet access (captive portals, broken uplinks).
//
//   - Online when made. An unsatisfied path turns it offline at once; only a
//     successful probe on a satisfied path turns it online again.
//   - Two failed probes in a row on a satisfied path turn it offline (one
//     is enough on an unsatisfied path); a success resets the count, also
//     while the path is unsatisfied.
//   - The first probe runs at start; the next one 20 s (online) or 6 s
//     (offline) after the end of the last, on the scheduler's clock.
//   - A probe succeeds on a status from 200 to 399, redirects followed and
//     caches bypassed; a time-out, any transport failure or any other status
//     fails it. A host under ".invalid" (the unconfigured build's address)
//     fails without a name lookup. The probe carries no credential, so plain
//     http is allowed.
//   - Where neither the setting nor the build names a check address, the
//     cloud's own address is probed and any HTTP answer counts: the service
//     answering is what "online" means to this app, and a made-up "offline"
//     would be worse than no check.
// Failures show only in the verdict; nothing is logged. networkUp keeps the
// path's own word, so that a failing probe on a working network can be told
// from no network at all.
//
// Main thread only; onChange is called there after every change of
// isOnline, onNetworkChange after every change of networkUp. The path
// monitor's handler only hops to the main thread.

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/cancel.h"
#include "Platform/path_monitor.h"
#include "Core/scheduler.h"
#include "Core/task.h"

class QNetworkAccessManager;

namespace tessal::app {

class ReachabilityMonitor {
 public:
  struct Environment {
    Scheduler& scheduler;
    std::unique_ptr<PathMonitor> pathMonitor;  // the netlink watcher when none
    QUrl probeURL = configuredProbeURL();
    std::chrono::milliseconds probeTimeout = std::chrono::seconds(5);
    // Any HTTP status counts as reached (a probe of the cloud's address).
    bool anyStatusCounts = false;
  };

  explicit ReachabilityMonitor(Environment env);
  ~ReachabilityMonitor();
  ReachabilityMonitor(const ReachabilityMonitor&) = delete;
  ReachabilityMonitor& operator=(const ReachabilityMonitor&) = delete;

  // Starts the path monitor and the probe loop; later calls do nothing.
  void start();

  bool isOnline() const { return isOnline_; }
  // A usable network path exists (true until the path monitor says otherwise).
  bool networkUp() const { return pathSatisfied_; }
  std::function<void(bool online)> onChange;
  std::function<void(bool up)> onNetworkChange;

  // The probe's address: TESSAL_CONNECTIVITY_URL when it is an absolute
  // http or https address, else the one built in.
  static QUrl configuredProbeURL();
  static QUrl probeURLFrom(const std::optional<std::string>& setting);
  // Whether the address was configured (setting or build) rather than the
  // unconfigured build's placeholder.
  static bool isConfiguredProbe(const QUrl& url);

 private:
  void startProbe();
  Task<void> probeLoop(Cancel cancel);
  static Task<bool> probe(std::shared_ptr<QNetworkAccessManager> session, QUrl url,
                          std::chrono::milliseconds timeout, bool anyStatusCounts);
  void applyPath(bool satisfied);
  void applyProbe(bool reached);
  void setOnline(bool online);

  Environment env_;
  // Shared with a probe in flight, so it outlives the monitor until the
  // probe ends (by its time-out at the latest).
  std::shared_ptr<QNetworkAccessManager> session_;
  bool isOnline_ = true;
  bool pathSatisfied_ = true;
  int consecutiveFailures_ = 0;
  bool pathStarted_ = false;
  std::optional<Task<void>> probeTask_;
  CancelScope scope_;
};

}  // namespace tessal::app

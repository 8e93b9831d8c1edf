#pragma once
// The host-service driver: runs the host services of system instances as the
// user's LaunchAgents. For one instance it fetches the program (checked by
// SHA-256, unpacked when it comes as a .tgz), writes the property list
// "<agentDir>/tessalapp.hostsvc.<id>.plist" and has launchctl load and start
// it; it also boots services out, collects the property lists of instances
// that are gone, and asks for a service's state.
//
// No state in memory: everything lives in the file system and in the
// service manager. Apply, Remove, GarbageCollect and State run inside the
// reconcile pass, one at a time; a download can hold the pass for up to
// 600 s.

#include <chrono>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/logging/logger.h"
#include "agent/internal/runtime/system/download_hosts.h"
#include "agent/internal/runtime/system/launchctl.h"
#include "agent/internal/runtime/system/layout.h"
#include "agent/internal/runtime/system/spec.h"
#include "common/error.h"

namespace tessal::system {

class Driver {
 public:
  Driver(logging::Logger log, Layout layout, Launchctl launchctl, DownloadHosts downloadHosts)
      : log_(std::move(log)),
        layout_(std::move(layout)),
        launchctl_(std::move(launchctl)),
        downloadHosts_(std::move(downloadHosts)) {}
  // Folders, launchctl and download hosts from the environment.
  static std::unique_ptr<Driver> New(logging::Logger log);

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Errors: "apply host-service: instance id and host_service are required"
  // (also for managed-service and kiosk specs), "apply host-service: <the
  // validation error>", "ensure binary: ...", "mkdir <dir>: ...",
  // "write plist: ...", "bootstrap <label>: launchctl ...", "launchctl
  // kickstart -k ...".
  [[nodiscard]] Status Apply(std::stop_token stop, std::string_view instanceId, const Spec& spec);
  // Boots the service out and deletes its property list; always succeeds.
  // The program, the data folder and the output files stay.
  [[nodiscard]] Status Remove(std::stop_token stop, std::string_view instanceId, const Spec& spec);
  // Boots out and deletes every property list of ours whose label belongs to
  // no instance in `keep`.
  void GarbageCollect(std::stop_token stop, const std::set<std::string>& keep);
  // "active" while the program runs, "inactive" when loaded but not
  // running, "" when the service manager does not know the label.
  std::string State(std::stop_token stop, std::string_view label);

  const Layout& layout() const { return layout_; }

 private:
  [[nodiscard]] Result<std::string> ensureBinary(std::stop_token stop, const HostServiceSpec& hs);
  [[nodiscard]] Status load(std::stop_token stop, const std::string& label, bool changed);

  logging::Logger log_;
  Layout layout_;
  Launchctl launchctl_;
  DownloadHosts downloadHosts_;
};

}  // namespace tessal::system

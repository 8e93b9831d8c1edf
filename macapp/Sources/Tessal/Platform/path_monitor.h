#pragma once
// Tells whether a usable network path exists: the first verdict once it is
// known, then every change. The netlink watcher (netlink_path_monitor.h)
// is the real one; tests inject verdicts through a fake.

#include <functional>

namespace tessal::app {

class PathMonitor {
 public:
  // Runs on the monitor's own thread, never on the caller's.
  using Handler = std::function<void(bool satisfied)>;

  virtual ~PathMonitor() = default;
  // Starts delivering to handler. Called once.
  virtual void start(Handler handler) = 0;
};

}  // namespace tessal::app

#pragma once
// The path monitor of a Linux machine: a thread of its own listens to
// rtnetlink's link, address and route groups and, after each burst of
// changes, reads the whole table again (simpler than keeping it in step,
// and the table is small). It delivers the first verdict and then each
// change of it. Where netlink cannot be opened it delivers nothing, so the
// connectivity probe alone decides.
//
// Destroying it stops and joins the thread; the handler is not called after.

#include <thread>

#include "Platform/path_monitor.h"
#include "common/unique_fd.h"

namespace tessal::app {

class NetlinkPathMonitor final : public PathMonitor {
 public:
  NetlinkPathMonitor();
  ~NetlinkPathMonitor() override;
  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  void start(Handler handler) override;

 private:
  void run(Handler handler);

  UniqueFd wake_;  // an eventfd written once to stop the thread
  std::thread thread_;
};

}  // namespace tessal::app

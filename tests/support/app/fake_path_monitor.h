#pragma once
// A path monitor whose verdicts the test delivers, on the test's thread
// (standing in for the monitor's own).

#include <utility>

#include "Platform/path_monitor.h"

namespace tessal::app::testing {

class FakePathMonitor final : public PathMonitor {
 public:
  void start(Handler handler) override {
    handler_ = std::move(handler);
    ++starts;
  }
  void deliver(bool satisfied) { handler_(satisfied); }

  int starts = 0;

 private:
  Handler handler_;
};

}  // namespace tessal::app::testing

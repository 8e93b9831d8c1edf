#include "Stack/telemetry_monitor.h"

#include <chrono>

namespace tessal::app {

using namespace std::chrono_literals;

void TelemetryMonitor::start() {
  if (loop_) return;
  loop_ = scope_.token().child();
  measure();
  sampleEvery(*loop_);
}

void TelemetryMonitor::stop() {
  if (!loop_) return;
  loop_->cancel();
  loop_.reset();
}

void TelemetryMonitor::measure() {
  sample_ = metrics_.sample();
  emit sampleChanged();
}

// Holds the monitor only through the flag: once the monitor is gone (or
// stopped) the flag is set and the loop ends without touching it.
Task<void> TelemetryMonitor::sampleEvery(Cancel cancel) {
  for (;;) {
    bool slept = co_await scheduler_.sleepFor(1500ms, cancel);
    if (!slept || cancel.cancelled()) co_return;
    measure();
  }
}

}  // namespace tessal::app

#pragma once
// This machine's load for a view that shows it: a measurement at start,
// then one every 1.5 s on the scheduler until stop. The last sample stays
// after stop, and so do the CPU counters: a restart measures CPU use over
// the whole pause. Main thread only.

#include <QObject>
#include <filesystem>
#include <optional>

#include "Core/cancel.h"
#include "Platform/host_metrics.h"
#include "Core/scheduler.h"

namespace tessal::app {

class TelemetryMonitor : public QObject {
  Q_OBJECT

 public:
  explicit TelemetryMonitor(Scheduler& scheduler, std::filesystem::path procRoot = "/proc")
      : scheduler_(scheduler), metrics_(std::move(procRoot)) {}

  // Nothing when already sampling.
  void start();
  // Nothing when not sampling.
  void stop();
  bool isSampling() const { return loop_.has_value(); }

  const std::optional<HostSample>& sample() const { return sample_; }

 signals:
  // Every new measurement, also one equal to the last.
  void sampleChanged();

 private:
  Task<void> sampleEvery(Cancel cancel);
  void measure();

  Scheduler& scheduler_;
  std::optional<HostSample> sample_;
  HostMetrics metrics_;
  std::optional<Cancel> loop_;
  CancelScope scope_;  // declared last: its end stops the loop before the rest goes
};

}  // namespace tessal::app

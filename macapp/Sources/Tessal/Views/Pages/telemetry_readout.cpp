/*
 * Turns monitor samples into the card's texts. appChanged creates the monitor once, and both
 * setActive and appChanged call follow, which starts or stops the monitor by the active flag. Each
 * figure getter reads sample(), so before the first sample the getters format a default
 * HostSample.
 */
#include "Views/Pages/telemetry_readout.h"

#include "Views/Pages/telemetry_figures.h"
#include "AppState/app_state.h"

namespace tessal::app {

TelemetryReadout::TelemetryReadout(QObject* parent) : StateHelper(parent) {
  // appChanged can fire more than once; a later app keeps the first monitor, whose scheduler is
  // the first app's.
  connect(this, &StateHelper::appChanged, this, [this] {
    // The first app makes the monitor; it stays with this readout.
    if (AppState* s = state(); s && !monitor_) {
      monitor_ = std::make_unique<TelemetryMonitor>(s->scheduler());
      connect(monitor_.get(), &TelemetryMonitor::sampleChanged, this, &TelemetryReadout::sampleChanged);
    }
    follow();
  });
}

void TelemetryReadout::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  emit activeChanged();
  // follow does nothing until the monitor exists; the appChanged handler calls it again once it
  // does, so an earlier setActive(true) still takes effect.
  follow();
}

void TelemetryReadout::follow() {
  if (!monitor_) return;
  if (active_) {
    monitor_->start();
  } else {
    monitor_->stop();
  }
}

QString TelemetryReadout::cpuText() const { return TelemetryFigures::cpu(sample().cpuPercent); }
// Percent to a 0–1 bar fraction, e.g. 37 becomes 0.37.
double TelemetryReadout::cpuFraction() const { return sample().cpuPercent / 100; }
QString TelemetryReadout::memoryText() const {
  return TelemetryFigures::memory(sample().memUsed, sample().memTotal);
}
double TelemetryReadout::memoryFraction() const {
  return TelemetryFigures::memoryFraction(sample().memUsed, sample().memTotal);
}
QString TelemetryReadout::loadText() const { return TelemetryFigures::load(sample().load1); }
QString TelemetryReadout::uptimeText() const { return TelemetryFigures::uptime(sample().uptime); }

}  // namespace tessal::app

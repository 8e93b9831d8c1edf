#pragma once
// The telemetry card's sampler and its figures as texts. It makes its own
// TelemetryMonitor once it has the app (for its scheduler) and keeps it for
// its whole life, so the CPU counters carry over a pause; the monitor runs
// only while `active` (the card on screen).

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "Stack/telemetry_monitor.h"
#include "Views/state_helper.h"

namespace tessal::app {

class TelemetryReadout : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  // False until the first sample.
  Q_PROPERTY(bool measured READ measured NOTIFY sampleChanged)
  Q_PROPERTY(QString cpuText READ cpuText NOTIFY sampleChanged)
  Q_PROPERTY(double cpuFraction READ cpuFraction NOTIFY sampleChanged)
  Q_PROPERTY(QString memoryText READ memoryText NOTIFY sampleChanged)
  Q_PROPERTY(double memoryFraction READ memoryFraction NOTIFY sampleChanged)
  Q_PROPERTY(QString loadText READ loadText NOTIFY sampleChanged)
  Q_PROPERTY(QString uptimeText READ uptimeText NOTIFY sampleChanged)

 public:
  explicit TelemetryReadout(QObject* parent = nullptr);

  bool active() const { return active_; }
  void setActive(bool on);

  bool measured() const { return monitor_ && monitor_->sample().has_value(); }
  QString cpuText() const;
  double cpuFraction() const;
  QString memoryText() const;
  double memoryFraction() const;
  QString loadText() const;
  QString uptimeText() const;

 signals:
  void activeChanged();
  void sampleChanged();

 private:
  void follow();
  HostSample sample() const { return measured() ? *monitor_->sample() : HostSample{}; }

  bool active_ = false;
  std::unique_ptr<TelemetryMonitor> monitor_;
};

}  // namespace tessal::app

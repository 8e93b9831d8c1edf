#pragma once
// The host services as a view follows them: read at once when the view
// shows (`watching`), then 4 s after each read returns, until it hides.
// Each read runs launchctl, so it runs off the main thread, and never two
// at a time: a view shown again while a read is out waits for that one.
// Each showing starts from an empty list. Each view makes its own.

#include <QObject>
#include <QVariant>
#include <chrono>
#include <optional>
#include <vector>

#include "Core/cancel.h"
#include "Core/scheduler.h"
#include "Core/task.h"
#include "Stack/host_services_reader.h"

namespace tessal::app {

class HostServicesFollower : public QObject {
  Q_OBJECT
  // Maps of label, instanceId and running, sorted by label.
  Q_PROPERTY(QVariantList services READ servicesValue NOTIFY changed)
  Q_PROPERTY(bool watching READ watching WRITE setWatching NOTIFY watchingChanged)

 public:
  static constexpr std::chrono::seconds kReadGap{4};

  HostServicesFollower(Scheduler& scheduler, HostServicesReader reader);

  const std::vector<HostService>& services() const { return services_; }
  bool watching() const { return watching_; }
  void setWatching(bool on);

 signals:
  void changed();
  void watchingChanged();

 private:
  Task<void> follow(Cancel alive);
  QVariantList servicesValue() const;

  Scheduler& scheduler_;
  HostServicesReader reader_;
  std::vector<HostService> services_;
  bool watching_ = false;
  bool following_ = false;      // the loop runs, its read perhaps out
  std::optional<Cancel> rest_;  // the loop's wait between reads
  CancelScope scope_;           // last: its end stops the loop
};

}  // namespace tessal::app

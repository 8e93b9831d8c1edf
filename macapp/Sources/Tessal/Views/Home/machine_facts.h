#pragma once
// This computer's facts for one page: gathered once off the main thread when
// the page asks (MacInfo::current reads files), then published with the texts
// the pages show. Each page makes its own, so a page shown anew gathers them
// again. The system's name comes from the platform table, never "macOS".

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "Core/cancel.h"
#include "Core/scheduler.h"
#include "Core/task.h"
#include "Platform/mac_info.h"
#include "Views/state_helper.h"

namespace tessal::app {

// "<chip> · <system name> <major version>".
QString osText(const MacInfo& info);
// The one line the pages show instead of a reservation: the apps share
// this computer's cores and memory through its engine, none set aside.
QString sharedResourcesText(const MacInfo& info);

// `app`: the AppState whose fact sources and scheduler are used.
class MachineFacts : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool gathered READ gathered NOTIFY gatheredChanged)
  Q_PROPERTY(QString hostName READ hostName NOTIFY gatheredChanged)
  Q_PROPERTY(QString chip READ chip NOTIFY gatheredChanged)
  Q_PROPERTY(int cpuCores READ cpuCores NOTIFY gatheredChanged)
  Q_PROPERTY(int osMajorVersion READ osMajorVersion NOTIFY gatheredChanged)
  Q_PROPERTY(QString systemName READ systemName NOTIFY gatheredChanged)
  Q_PROPERTY(QString osText READ osTextValue NOTIFY gatheredChanged)
  Q_PROPERTY(QString memoryText READ memoryText NOTIFY gatheredChanged)
  Q_PROPERTY(QString storageText READ storageText NOTIFY gatheredChanged)
  Q_PROPERTY(QString resourcesText READ resourcesText NOTIFY gatheredChanged)

 public:
  using StateHelper::StateHelper;

  // Once: nothing while gathering, after gathering or without an app.
  Q_INVOKABLE void gather();

  bool gathered() const { return info_.has_value(); }
  QString hostName() const;
  QString chip() const;
  int cpuCores() const { return info_ ? info_->cpuCores : 0; }
  int osMajorVersion() const { return info_ ? info_->osMajorVersion : 0; }
  QString systemName() const;
  QString osTextValue() const { return info_ ? osText(*info_) : QString(); }
  // "<n> GB" of the physical memory (wholeMemoryGB).
  QString memoryText() const;
  // "%.0f GB free of %.0f GB" of the volume holding "/".
  QString storageText() const;
  // sharedResourcesText; "" until gathered.
  QString resourcesText() const { return info_ ? sharedResourcesText(*info_) : QString(); }

 signals:
  void gatheredChanged();

 private:
  Task<void> gatherOffThread(Scheduler& scheduler, MacFactSources sources, Cancel alive);

  bool gathering_ = false;
  std::optional<MacInfo> info_;
  CancelScope scope_;  // last: its end drops a gathering still under way
};

}  // namespace tessal::app

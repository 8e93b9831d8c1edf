#pragma once
// What the hosting settings page reads and writes beyond the state's own
// properties: the storage row (the filesystem that holds the engine's data
// root, as the load sampler reads it), the two keep-awake settings and
// what holds the computer awake.
// Every figure is read anew when the state changes, so the page follows
// the sampler and the runner's starts.
//
// There are no processor or memory choices and no storage growth: the
// runner reserves nothing and grows nothing that the apps use here.

#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "Views/state_helper.h"

namespace tessal::app {

// The base named in full: the QML type registry reads it by this name.
class HostingSettings : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  // "<free> free of <total>", or "unknown" while the engine has not said.
  Q_PROPERTY(QString storageValueText READ storageValueText NOTIFY changed)
  // How full that filesystem is; null while unknown (no fill).
  Q_PROPERTY(QVariant storageFraction READ storageFraction NOTIFY changed)
  // Which disk that is and what the apps take of it.
  Q_PROPERTY(QString storageNote READ storageNote NOTIFY changed)
  // Stored at once; the state then re-decides the keep-awake.
  Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY changed)
  Q_PROPERTY(bool keepAwakeOnlyOnAC READ keepAwakeOnlyOnAC WRITE setKeepAwakeOnlyOnAC NOTIFY changed)
  // False where nothing can hold the machine awake (neither the desktop nor
  // logind answers): the switches then read off and say why.
  Q_PROPERTY(bool canKeepAwake READ canKeepAwake NOTIFY changed)
  // Under the switches: what holds the computer awake now (and what may
  // still sleep it, when one that could hold refused), or that nothing here
  // can, or why the hold wanted was refused.
  Q_PROPERTY(QString keepAwakeNote READ keepAwakeNote NOTIFY changed)

 public:
  explicit HostingSettings(QObject* parent = nullptr);

  QString storageValueText() const;
  QVariant storageFraction() const;
  QString storageNote() const;
  bool keepAwake() const;
  void setKeepAwake(bool on);
  bool keepAwakeOnlyOnAC() const;
  bool canKeepAwake() const;
  QString keepAwakeNote() const;
  void setKeepAwakeOnlyOnAC(bool on);

  Q_INVOKABLE void restartHosting();

 signals:
  void changed();

 private:
  void store(const char* key, bool on);

  QMetaObject::Connection follow_;
};

}  // namespace tessal::app

#pragma once
// What the hosting settings page reads and writes beyond the state's own
// properties: the storage row and its growth, the engine's processors and
// memory (stored for the runner's next start), and the two keep-awake
// settings. Every figure is read anew when the state changes, so the page
// follows the VM's load and the runner's starts.

#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "state_helper.h"

namespace tessal::app {

// The base named in full: the QML type registry reads it by this name.
class HostingSettings : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString storageValueText READ storageValueText NOTIFY changed)
  // Used over total while both are sampled; null otherwise (no fill).
  Q_PROPERTY(QVariant storageFraction READ storageFraction NOTIFY changed)
  // The sizes in GiB the storage can grow to.
  Q_PROPERTY(QVariantList storageExpandSizes READ storageExpandSizes NOTIFY changed)
  Q_PROPERTY(QVariantList cpuOptions READ cpuOptions NOTIFY changed)
  Q_PROPERTY(QVariantList memoryOptionsMB READ memoryOptionsMB NOTIFY changed)
  Q_PROPERTY(int configuredCPUs READ configuredCPUs NOTIFY changed)
  Q_PROPERTY(int configuredMemoryMB READ configuredMemoryMB NOTIFY changed)
  Q_PROPERTY(bool enginePendingRestart READ enginePendingRestart NOTIFY changed)
  // This machine: its processors and its memory in whole GB, read once.
  Q_PROPERTY(int hostCores READ hostCores NOTIFY appChanged)
  Q_PROPERTY(int hostMemoryGB READ hostMemoryGB NOTIFY appChanged)
  // Stored at once; the state then re-decides the keep-awake.
  Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY changed)
  Q_PROPERTY(bool keepAwakeOnlyOnAC READ keepAwakeOnlyOnAC WRITE setKeepAwakeOnlyOnAC NOTIFY changed)

 public:
  explicit HostingSettings(QObject* parent = nullptr);

  QString storageValueText() const;
  QVariant storageFraction() const;
  QVariantList storageExpandSizes() const;
  QVariantList cpuOptions() const;
  QVariantList memoryOptionsMB() const;
  int configuredCPUs() const;
  int configuredMemoryMB() const;
  bool enginePendingRestart() const;
  int hostCores() const;
  int hostMemoryGB() const;
  bool keepAwake() const;
  void setKeepAwake(bool on);
  bool keepAwakeOnlyOnAC() const;
  void setKeepAwakeOnlyOnAC(bool on);

  // For the runner's next start; nothing restarts.
  Q_INVOKABLE void setCPUs(int n);
  Q_INVOKABLE void setMemoryMB(int n);
  Q_INVOKABLE void expandStorage(int toGiB);
  Q_INVOKABLE void restartHosting();

 signals:
  void changed();

 private:
  void store(const char* key, bool on);

  QMetaObject::Connection follow_;
};

}  // namespace tessal::app

#pragma once
// The popover's numbers and sentences built from them, "." as the decimal
// point whatever the locale. A singleton of Tessal.Views.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessal::app {

// "<P>% of the disk that holds your apps is used." (P rounded, halves away
// from zero), or "The disk that holds your apps is nearly full." when the
// fill is unknown; then the translated advice: free up space, and when the
// disk is critical, that installs will start failing. There is no disk to
// grow here: the apps live on the engine's own filesystem.
QString storageDetail(std::optional<double> fraction, bool critical);

class PopoverFormat : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // storageDetail of the state's storageFraction (null: unknown).
  Q_INVOKABLE static QString storageDetail(const QVariant& fraction, bool critical);
  // A byte count as "12 GB", "1.5 GB", "3 MB" (TrafficFormat::gigabytes).
  Q_INVOKABLE static QString gigabytes(double bytes);
};

}  // namespace tessal::app

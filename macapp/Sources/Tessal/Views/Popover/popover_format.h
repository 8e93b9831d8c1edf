#pragma once
// The popover's numbers and sentences built from them, "." as the decimal
// point whatever the locale. A singleton of Tessal.Views.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessal::app {

// "<P>% of the hosting storage is used." (P rounded, halves away from
// zero), or "The hosting storage is nearly used up." when the fill is
// unknown; then the translated advice, which warns of failing installs
// when the storage is critical.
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

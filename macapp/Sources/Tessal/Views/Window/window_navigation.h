#pragma once
// The window shell's sidebar for QML: which destinations each interface
// mode offers, in order, with their titles and icons, and where a selection
// lands when the mode changes.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class WindowNavigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // {name, title, icon} of this computer's destinations: Overview alone in
  // "easy" mode, then Apps & Addresses and System Services in "advanced".
  Q_INVOKABLE QVariantList deviceDestinations(const QString& mode) const;
  // The settings destinations, General first.
  Q_INVOKABLE QVariantList settingsDestinations() const;
  Q_INVOKABLE QString title(const QString& destination) const;
  // The selection to show after a change to `mode`: the same one when that
  // mode offers it, else "overview".
  Q_INVOKABLE QString selectionAfterModeChange(const QString& selection, const QString& mode) const;
};

}  // namespace tessal::app

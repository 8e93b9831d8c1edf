#pragma once
// The popover's short list of apps: the instances that need attention
// first, at most six of them, and the letter on each row's tile. A
// singleton of Tessal.Views: PopoverApps.shown(app.instances), …

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class PopoverApps : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr int kShownApps = 6;

  using QObject::QObject;

  // The instances (the state's values, with "health" and "shortName") in
  // the popover's order: errors, then those setting up, then running and
  // stopped together; within a group by short name as Unicode scalars
  // after canonical normalisation, so "Zeta" comes before "alpha". Equal
  // names keep the cloud's order.
  static QVariantList ordered(const QVariantList& instances);
  // The first kShownApps of that order.
  Q_INVOKABLE static QVariantList shown(const QVariantList& instances);
  // How many the "and <N> more" line counts; 0: no line.
  Q_INVOKABLE static int hiddenCount(int instanceCount);
  // The name's first user-perceived character, upper-cased: an accented
  // letter or an emoji stays whole.
  Q_INVOKABLE static QString tileLetter(const QString& name);
};

}  // namespace tessal::app

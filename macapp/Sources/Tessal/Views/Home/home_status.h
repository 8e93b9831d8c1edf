#pragma once
// What the two overview pages (the simple home and the device page) show of
// AppState, derived on every read by the rules beside it: the home's action,
// its template rows and technical rows; the device page's badge, status
// rows and the engine's load texts. `changed` follows every published
// change of the state and of its load figures.

#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "Views/Home/stack_status.h"
#include "Views/state_helper.h"

namespace tessal::app {

class HomeStatus : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT

  // The simple home. homeAction: "signInAgain", "fixIt", "restartEngine",
  // "localNetworkSettings" (no button here), "resume" or "pause".
  Q_PROPERTY(QString homeAction READ homeActionName NOTIFY changed)
  Q_PROPERTY(QString homeActionTitle READ homeActionTitleText NOTIFY changed)
  Q_PROPERTY(bool homeActionPrimary READ homeActionPrimary NOTIFY changed)
  Q_PROPERTY(bool homeActionHasButton READ homeActionHasButton NOTIFY changed)
  // [{id, name, health, address}]: address the first bound domain or "".
  Q_PROPERTY(QVariantList templateRows READ templateRows NOTIFY changed)
  // [{title, ok}]
  Q_PROPERTY(QVariantList technicalRows READ technicalRowsValue NOTIFY changed)

  // The device page. badgeTone: a BadgeTone.
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(int badgeTone READ badgeTone NOTIFY changed)
  // [{label, ok, detail, part, broken, offersRestart}]: part "" for none.
  Q_PROPERTY(QVariantList statusRows READ statusRowsValue NOTIFY changed)
  // Fractions are numbers, or null while unknown.
  Q_PROPERTY(QVariant cpuFraction READ cpuFraction NOTIFY changed)
  Q_PROPERTY(QString cpuText READ cpuText NOTIFY changed)
  Q_PROPERTY(QVariant memFraction READ memFraction NOTIFY changed)
  Q_PROPERTY(QString memText READ memText NOTIFY changed)
  // The filesystem of the engine's data root: how full, and "<free> free
  // of <total>" or "unknown".
  Q_PROPERTY(QVariant diskFraction READ diskFraction NOTIFY changed)
  Q_PROPERTY(QString diskText READ diskText NOTIFY changed)

 public:
  explicit HomeStatus(QObject* parent = nullptr);

  QString homeActionName() const;
  QString homeActionTitleText() const;
  bool homeActionPrimary() const;
  bool homeActionHasButton() const;
  QVariantList templateRows() const;
  QVariantList technicalRowsValue() const;

  QString badgeText() const;
  int badgeTone() const;
  QVariantList statusRowsValue() const;
  QVariant cpuFraction() const;
  QString cpuText() const;
  QVariant memFraction() const;
  QString memText() const;
  QVariant diskFraction() const;
  QString diskText() const;

 signals:
  void changed();

 private:
  // Follows the state's and its VM load's changes.
  void follow();
  StackStatus stack() const;

  std::vector<QMetaObject::Connection> followed_;
};

}  // namespace tessal::app

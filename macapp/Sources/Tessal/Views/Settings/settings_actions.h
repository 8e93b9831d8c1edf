#pragma once
// The account and general pages' writes to the state that QML cannot make
// itself: the request to remove this computer (the root view then presents
// the removal sheet) and this computer's interface mode; plus the installed
// version for the updates page.

#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Views/state_helper.h"

namespace tessal::app {

// The base named in full: the QML type registry reads it by this name.
class SettingsActions : public tessal::app::StateHelper {
  Q_OBJECT
  QML_ELEMENT
  // "follow" (no override: the account's mode), "easy" or "advanced".
  Q_PROPERTY(QString modeChoice READ modeChoice WRITE setModeChoice NOTIFY modeChoiceChanged)
  // "<short> (<build>)" of this build.
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

 public:
  explicit SettingsActions(QObject* parent = nullptr);

  QString modeChoice() const;
  // Writing the current choice again stores it again.
  void setModeChoice(const QString& choice);
  QString appVersion() const;

  Q_INVOKABLE void requestLeaveAccount();

 signals:
  void modeChoiceChanged();

 private:
  QMetaObject::Connection follow_;
};

}  // namespace tessal::app

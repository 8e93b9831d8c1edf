#pragma once
// The account and general pages' writes to the state that QML cannot make
// itself: the request to remove this computer (the root view then presents
// the removal sheet) and this computer's interface mode; plus the installed
// version for the updates page.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class AppState;

class SettingsActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
  // "follow" (no override: the account's mode), "easy" or "advanced".
  Q_PROPERTY(QString modeChoice READ modeChoice WRITE setModeChoice NOTIFY modeChoiceChanged)
  // "<short> (<build>)" of this build.
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

 public:
  explicit SettingsActions(QObject* parent = nullptr) : QObject(parent) {}

  QObject* app() const;
  void setApp(QObject* app);
  QString modeChoice() const;
  // Writing the current choice again stores it again.
  void setModeChoice(const QString& choice);
  QString appVersion() const;

  Q_INVOKABLE void requestLeaveAccount();

 signals:
  void appChanged();
  void modeChoiceChanged();

 private:
  QPointer<AppState> app_;
  QMetaObject::Connection follow_;
};

}  // namespace tessal::app

#pragma once
// The base of the views' helper objects that work on the one AppState:
// QML sets it as `app` (anything else reads as none).

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class AppState;

class StateHelper : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)

 public:
  explicit StateHelper(QObject* parent = nullptr) : QObject(parent) {}

  QObject* app() const;
  void setApp(QObject* app);

 signals:
  void appChanged();

 protected:
  // None once the state is gone.
  AppState* state() const;

 private:
  QPointer<QObject> state_;  // an AppState
};

}  // namespace tessal::app

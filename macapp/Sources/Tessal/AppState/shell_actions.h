#pragma once
// What the app's shell lends the settings pages beyond the state: its
// update check, this user's login item, the quit and whether a tray holds
// the icon. The shell makes it
// once its updater exists and hands it to the state, which carries it to
// the views (AppState::shellActions). Main thread only.

#include <QObject>
#include <QString>
#include <functional>

#include "Models/app_updater.h"
#include "Platform/launch_at_login.h"

namespace tessal::app {

class ShellActions : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* updater READ updaterObject CONSTANT)
  // Whether a tray host holds the icon now: closing the window then takes
  // it to the tray, while without one it only minimises.
  Q_PROPERTY(bool hasTray READ hasTray NOTIFY hasTrayChanged)

 public:
  // updater outlives this object.
  ShellActions(AppUpdater& updater, LaunchAtLogin loginItem, std::function<void()> quit);

  QObject* updaterObject() const { return &updater_; }
  // Whether the login item is there now, read from the system each time.
  Q_INVOKABLE bool launchesAtLogin() const { return loginItem_.isEnabled(); }
  // "" when the login item is now as asked, else the failure's message.
  Q_INVOKABLE QString setLaunchAtLogin(bool enabled);
  // The same quit as the menu's: the shell stops hosting on the way out.
  Q_INVOKABLE void quit() { quit_(); }
  bool hasTray() const { return hasTray_; }
  void setHasTray(bool present) {
    if (present == hasTray_) return;
    hasTray_ = present;
    emit hasTrayChanged();
  }

 signals:
  void hasTrayChanged();

 private:
  AppUpdater& updater_;
  LaunchAtLogin loginItem_;
  std::function<void()> quit_;
  bool hasTray_ = false;
};

}  // namespace tessal::app

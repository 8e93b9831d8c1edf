#pragma once
// The desktop app's shell: builds the one AppState over this user's stores,
// restores the sign-in, serves the hand-off of later launches (a "show" or
// a sign-in address), owns the main window and, when the app quits, stops
// the agent, the VM runner and the HTTPS forwarder (the tunnel stays up).
// Main thread only.

#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <memory>

#include "Core/file_secret_store.h"
#include "Core/places.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Models/app_updater.h"
#include "Models/cloud_transport.h"
#include "Platform/owner_authenticator.h"
#include "Platform/desktop_url_opener.h"
#include "Shell/main_window.h"
#include "Shell/menu_bar_controller.h"
#include "AppState/shell_actions.h"

namespace tessal::app {

class AppState;
class SingleInstance;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // instance: the hand-off server of this running copy.
  AppDelegate(Places places, std::unique_ptr<QtScheduler> scheduler, std::unique_ptr<SingleInstance> instance);
  ~AppDelegate() override;

  // The start-up after the event loop's object exists: restore, the
  // hand-off, and the window when the user opened the app or a removal is
  // pending.
  void start(bool openedByUser);
  // A get-URL event: the sign-in callback goes to AppState and the app comes
  // to the front; no window is opened for it.
  void handleURL(const QString& address);
  void showMainWindow();

 private:
  void minimizeToMenuBar();
  void hideApp();
  void showAbout();
  void checkForUpdates();
  void prepareForQuit();

  Places places_;
  SettingsFile defaults_;
  FileSecretStore secrets_;
  std::unique_ptr<QtScheduler> scheduler_;
  CloudTransport transport_;
  DesktopUrlOpener opener_;
  // Before app_: the removal procedures the views hold ask through it.
  std::unique_ptr<PolkitAuthenticator> authenticator_;
  std::unique_ptr<AppState> app_;
  // After app_: it watches the state, so it goes first.
  std::unique_ptr<MenuBarController> menuBar_;
  std::unique_ptr<AppUpdater> updater_;
  // After updater_, which it lends the settings pages.
  std::unique_ptr<ShellActions> shellActions_;
  // The update dialog's: it shows itself when a check has something to say.
  QQmlEngine dialogEngine_;
  std::unique_ptr<QObject> updateDialog_;
  std::unique_ptr<SingleInstance> instance_;
  QPointer<MainWindow> window_;
};

}  // namespace tessal::app

/*
 * Wires the desktop shell around one AppState. The constructor builds the state's environment from
 * this object's stores, transport and opener, and hands it callbacks for removal procedures and
 * exit. start then adds the menu bar, the updater with its lazily made dialog, the shell actions
 * and the hand-off connections, through which later launches arrive as showRequested or
 * urlReceived. The main window is made on first show and tracked through a QPointer, and on quit
 * its geometry is stored before the state stops.
 */
#include "Shell/app_delegate.h"

#include <QApplication>
#include <QMessageBox>
#include <QQmlComponent>
#include <QWindow>

#include "Config/app_config.h"
#include "Config/bundle_version.h"
#include "Models/update_feed.h"
#include "Platform/single_instance.h"
#include "Platform/KeepAwake/system_inhibitor.h"
#include "AppState/account_removal.h"
#include "AppState/app_state.h"
#include "AppState/hosting_parts.h"

namespace tessal::app {

AppDelegate::AppDelegate(Places places, std::unique_ptr<QtScheduler> scheduler,
                         std::unique_ptr<SingleInstance> instance)
    : places_(std::move(places)),
      defaults_(places_.preferencesFile()),
      secrets_(places_.keychainsFolder()),
      scheduler_(std::move(scheduler)),
      instance_(std::move(instance)) {
  authenticator_ = std::make_unique<PolkitAuthenticator>(*scheduler_);
  AppState::Environment env{.places = places_,
                            .defaults = defaults_,
                            .secrets = secrets_,
                            .scheduler = *scheduler_,
                            .transport = transport_,
                            .urlOpener = opener_,
                            .config = AppConfig::shared(),
                            .hosting = systemHostingParts(places_, defaults_, *scheduler_),
                            .inhibitor = systemInhibitor(),
                            .pathMonitor = nullptr};
  app_ = std::make_unique<AppState>(std::move(env));
  // Each removal procedure gets the state and the services built from it with the authenticator;
  // the lambda captures this, so it relies on the delegate still being alive.
  app_->makeRemovalProcedure = [this](const RemovalRequest& request) -> std::unique_ptr<QObject> {
    return std::make_unique<AccountRemoval::Procedure>(*app_, request.mode, request.resume,
                                                      AccountRemoval::Services::forApp(*app_, *authenticator_));
  };
  // Every quit of the app goes through the state, which stops the apps first.
  app_->exitApp = [] { QCoreApplication::exit(0); };
  // Runs prepareForQuit once the event loop is about to end, whatever asked for the quit.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::prepareForQuit);
}

AppDelegate::~AppDelegate() {
  // Members are destroyed in reverse order, so the state outlives this body; its callbacks into
  // this object and its shell actions pointer are cleared first.
  if (app_) {
    app_->requestShowWindow = nullptr;
    app_->minimizeToMenuBar = nullptr;
    app_->setShellActions(nullptr);
  }
  // The window is deleted by hand; the dialog and the shell actions, which both hold the updater,
  // are reset before it.
  delete window_.data();
  updateDialog_.reset();
  shellActions_.reset();
  updater_.reset();
}

void AppDelegate::start(bool openedByUser) {
  menuBar_ = std::make_unique<MenuBarController>(*app_);
  // A tray host that goes away would leave a closed window's app unseen.
  connect(menuBar_.get(), &MenuBarController::trayChanged, this, [this](bool present) {
    if (shellActions_) shellActions_->setHasTray(present);
    if (!present && !(window_ && window_->isVisible())) showMainWindow();
  });
  updater_ = std::make_unique<AppUpdater>(AppUpdater::Environment{.feedURL = configuredUpdateFeedURL(),
                                                                   .currentVersion = bundleShortVersion(),
                                                                   .currentBuild = bundleVersion(),
                                                                   .defaults = defaults_,
                                                                   .scheduler = *scheduler_,
                                                                   .transport = transport_,
                                                                   .urlOpener = opener_});
  // The dialog is made when a check first has an answer: a window of the
  // views brings up the renderer, which an app idling in the tray should
  // not carry. From then on it answers every check itself.
  connect(updater_.get(), &AppUpdater::checkFinished, this, [this](bool userInitiated) {
    if (updateDialog_) return;
    QQmlComponent dialog(&dialogEngine_, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Tessal/Views/UpdateDialog.qml")));
    updateDialog_.reset(dialog.createWithInitialProperties({{"updater", QVariant::fromValue(updater_.get())}}));
    // The component gives null when loading or creation fails; updateDialog_ then stays empty, so
    // the next finished check tries again.
    if (!updateDialog_) {
      qWarning("Tessal: %s", qPrintable(dialog.errorString()));
      return;
    }
    // present is a QML method, called with whether the user asked for this check.
    QMetaObject::invokeMethod(updateDialog_.get(), "present", Q_ARG(QVariant, userInitiated));
  });
  updater_->start();
  // The quit action goes through app_->quit, the same path the window's Quit takes.
  shellActions_ = std::make_unique<ShellActions>(
      *updater_, LaunchAtLogin(places_, QCoreApplication::applicationFilePath().toStdString()),
      [this] { app_->quit(); });
  app_->setShellActions(shellActions_.get());
  shellActions_->setHasTray(menuBar_->hasTray());

  // The stored sign-in is restored only when the state has not yet settled on a status.
  if (app_->status() == AuthStatus::unknown) app_->restore();

  // Set only now, after the updater exists, because showMainWindow reads updater_->hasFeed().
  app_->requestShowWindow = [this] { showMainWindow(); };
  app_->minimizeToMenuBar = [this] { minimizeToMenuBar(); };
  connect(instance_.get(), &SingleInstance::showRequested, this, &AppDelegate::showMainWindow);
  connect(instance_.get(), &SingleInstance::urlReceived, this, &AppDelegate::handleURL);

  // For example, a --login-item launch with no pending removal returns here with no window, while
  // a launch by the user or a pending removal shows it.
  if (!app_->removalRequest() && !openedByUser) return;
  app_->requestShowWindow();
}

void AppDelegate::handleURL(const QString& address) {
  app_->handleAuthCallback(address.toStdString());
  // Only a window already shown is brought forward; a hidden app stays hidden.
  if (window_ && window_->isVisible()) {
    window_->raise();
    window_->activateWindow();
  }
}

void AppDelegate::showMainWindow() {
  if (!window_) {
    window_ = new MainWindow(*app_, defaults_,
                             {.about = [this] { showAbout(); },
                              .checkForUpdates = [this] { checkForUpdates(); },
                              .hasUpdateFeed = updater_->hasFeed(),
                              .openSettings =
                                  [this] {
                                    app_->setWindowSelection(WindowDestination::general);
                                    // Settings selects the general page, then reuses this function
                                    // to bring the window up.
                                    showMainWindow();
                                  },
                              .hideApp = [this] { hideApp(); },
                              .quit = [this] { app_->quit(); },
                              .mayHide = [this] { return menuBar_ && menuBar_->hasTray(); }});
  }
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

// Without a tray host the window is the app's one way back: it goes to the
// desktop's task list instead (MainWindow's close does the same).
void AppDelegate::minimizeToMenuBar() {
  if (window_ && window_->isVisible()) window_->close();
}

void AppDelegate::hideApp() {
  // Without a tray, hiding would leave nothing to click, so the window is minimized instead.
  if (!menuBar_ || !menuBar_->hasTray()) {
    if (window_) window_->showMinimized();
    return;
  }
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible()) widget->hide();
  }
  // Windows of the views (dialogs) that are not widgets.
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    // QWidgetWindow backs the widgets already hidden above, so only the views' own windows are
    // hidden here.
    if (window->isVisible() && !window->inherits("QWidgetWindow")) window->hide();
  }
}

void AppDelegate::showAbout() {
  QMessageBox::about(window_, QStringLiteral("About Tessal"),
                     QStringLiteral("Tessal %1 (%2)\n\nHosts your apps on this computer.")
                         .arg(bundleShortVersion(), bundleVersion()));
}

void AppDelegate::checkForUpdates() { updater_->checkForUpdates(); }

void AppDelegate::prepareForQuit() {
  // Geometry is stored before the state stops, while the window still exists.
  if (window_) window_->storeGeometry();
  app_->stopForQuit();
}

}  // namespace tessal::app

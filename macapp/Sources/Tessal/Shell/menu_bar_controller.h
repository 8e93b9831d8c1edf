#pragma once
// The app's tray icon and the popover that opens from it. The icon is the
// logo, tinted, dimmed and described by the tooltip as the tray rules say
// (menu_bar_status.h), re-derived on the next pass of the event loop after
// every change of AppState. Either mouse button toggles the popover: a
// frameless popup window under the icon, made on the first open and kept,
// that closes on a click outside it.
//
// Where the desktop has no tray host (GNOME without its AppIndicator
// extension, the offscreen platform) the icon is still kept up to date and
// the window is the app's one surface: whatever would open the popover
// shows the window instead (its root view picks the matching page), and
// after the tray was looked for a few times in vain the window shows once,
// so the app is not invisible. The tray keeps being looked for: when a host
// appears later the icon goes into it, and when it goes away the window
// comes back. Main thread only.

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <memory>

#include "AppState/menu_bar_status.h"

class QQuickView;

namespace tessal::app {

class AppState;

class MenuBarController : public QObject {
  Q_OBJECT
 public:
  // The tray is looked for this far apart; after this many looks in vain
  // the window shows.
  static constexpr int kTrayTries = 5;
  static constexpr std::chrono::milliseconds kTrayLookInterval{5000};

  explicit MenuBarController(AppState& app);
  ~MenuBarController() override;

  void togglePopover();
  // Without a tray host: the main window instead.
  void openPopover();
  void closePopover();
  // Whether a tray host holds the icon now; while none does, the window is
  // never hidden, only minimised.
  bool hasTray() const { return inTray_; }

 signals:
  void trayChanged(bool present);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  // The popover's "More…": the main window in its place.
  void openWindowFromPopover();
  // The popover's "Quit": leaves the event loop (see main.cpp).
  void quitApp();

 private:
  void scheduleRefresh();
  void applyIcon();
  void announceIfNeeded();
  // Follows the tray host's coming and going.
  void lookForTray();
  QQuickView& popover();
  void placePopover();

  AppState& app_;
  QSystemTrayIcon tray_;
  bool inTray_ = false;
  int trayTries_ = 0;
  bool gaveUpOnTray_ = false;  // the window was shown in its place
  QTimer trayWatch_;
  bool refreshQueued_ = false;
  PopoverAnnouncer announcer_;
  std::unique_ptr<QQuickView> popover_;
};

}  // namespace tessal::app

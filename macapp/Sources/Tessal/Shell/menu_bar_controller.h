#pragma once
// The app's tray icon and the popover that opens from it. The icon is the
// logo, tinted, dimmed and described by the tooltip as the tray rules say
// (menu_bar_status.h), re-derived on the next pass of the event loop after
// every change of AppState. Either mouse button toggles the popover: a
// frameless popup window under the icon, made on the first open and kept,
// that closes on a click outside it.
//
// Where the desktop has no tray (no status area, the offscreen platform)
// the icon is still kept up to date; the tray is looked for a few times
// and, when it never appears, the main window is shown once so the app is
// not invisible. Main thread only.

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <memory>

#include "menu_bar_status.h"

class QQuickView;

namespace tessal::app {

class AppState;

class MenuBarController : public QObject {
  Q_OBJECT
 public:
  // The tray is looked for this many times, this far apart.
  static constexpr int kTrayTries = 5;
  static constexpr std::chrono::milliseconds kTrayRetryInterval{5000};

  explicit MenuBarController(AppState& app);
  ~MenuBarController() override;

  void togglePopover();
  // Both do nothing until the icon is in a tray.
  void openPopover();
  void closePopover();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  // The popover's "More…": the main window in its place.
  void openWindowFromPopover();

 private:
  void scheduleRefresh();
  void applyIcon();
  void announceIfNeeded();
  void trySetUpTray();
  QQuickView& popover();
  void placePopover();

  AppState& app_;
  QSystemTrayIcon tray_;
  bool inTray_ = false;
  int trayTries_ = 0;
  QTimer trayRetry_;
  bool refreshQueued_ = false;
  PopoverAnnouncer announcer_;
  std::unique_ptr<QQuickView> popover_;
};

}  // namespace tessal::app

#pragma once
// The main window: title "Tessal", the root view as its content (820 by 640
// at first, centred), the app's menu bar with Ctrl where a Mac has Command,
// and its geometry kept in the settings store under "TessalMainWindow",
// restored when it still fits a screen. Closing it destroys it; the next
// request builds a fresh one. Without a tray host closing only minimises it.

#include <QMainWindow>
#include <functional>

#include "Core/user_defaults.h"

class QAction;
class QQuickWidget;

namespace tessal::app {

class AppState;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr const char* kGeometryKey = "TessalMainWindow";
  static constexpr int kContentWidth = 820;
  static constexpr int kContentHeight = 640;

  // What the menu asks of the app.
  struct MenuActions {
    std::function<void()> about;
    std::function<void()> checkForUpdates;
    // Whether this build names an update feed; without one the check item
    // is disabled, as the updates page's button is.
    bool hasUpdateFeed = true;
    std::function<void()> openSettings;
    std::function<void()> hideApp;
    std::function<void()> quit;
    // Whether closing may take the window off the screen: false while no
    // tray host would bring it back, and closing then minimises it.
    std::function<bool()> mayHide;
  };

  MainWindow(AppState& app, UserDefaults& defaults, MenuActions actions);

  // Writes the window's geometry under kGeometryKey.
  void storeGeometry();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildMenus();
  void placeWindow();
  // The edit actions go to whatever has the keyboard focus, as their keys do.
  void sendKeysToFocus(const QKeySequence& keys);
  // The content's windowTitle: the page on show, once the window has pages.
  Q_SLOT void followContentTitle();
  // Settings are pages of the set-up computer's window: the menu offers
  // them only once the window shows its pages, not during the set-up.
  Q_SLOT void followContentRoute();

  UserDefaults& defaults_;
  MenuActions actions_;
  QQuickWidget* content_ = nullptr;
  QAction* settingsItem_ = nullptr;
};

}  // namespace tessal::app

/*
 * Builds the app's main window around a QQuickWidget that shows the root QML view. The window
 * copies the view's windowTitle property into its own title and enables the Settings menu item
 * only while the view's route property is "ready". Menu items either call the MenuActions
 * callbacks or replay their edit keys to whatever object has focus. On start the window restores
 * its stored geometry if that geometry fits a screen, and otherwise centres at its default size.
 * On close it stores its geometry first, then minimises instead of closing when mayHide answers
 * false.
 */
#include "Shell/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWidget>
#include <QScreen>
#include <QStringList>

#include "AppState/app_state.h"

namespace tessal::app {

namespace {

constexpr int kMinimumContentWidth = 720;
constexpr int kMinimumContentHeight = 540;

// "x y width height", as stored.
std::optional<QRect> geometryFrom(const std::optional<std::string>& text) {
  // Parses the stored "x y w h" text. "10 20 800 600" gives QRect(10,20,800,600). "10 20 800"
  // (three parts), any non-integer part, or a zero or negative width or height gives nullopt.
  if (!text) return std::nullopt;
  const QStringList parts = QString::fromStdString(*text).split(' ', Qt::SkipEmptyParts);
  if (parts.size() != 4) return std::nullopt;
  int values[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    values[i] = parts[i].toInt(&ok);
    if (!ok) return std::nullopt;
  }
  QRect rect(values[0], values[1], values[2], values[3]);
  return rect.isValid() ? std::optional(rect) : std::nullopt;
}

// The rectangle must lie wholly inside one screen's available area. A window straddling two
// monitors counts as not fitting and falls back to the default placement.
bool fitsAScreen(const QRect& rect) {
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->availableGeometry().contains(rect)) return true;
  }
  return false;
}

}  // namespace

MainWindow::MainWindow(AppState& app, UserDefaults& defaults, MenuActions actions)
    : defaults_(defaults), actions_(std::move(actions)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Tessal"));

  content_ = new QQuickWidget(this);
  content_->setResizeMode(QQuickWidget::SizeRootObjectToView);
  content_->setMinimumSize(kMinimumContentWidth, kMinimumContentHeight);
  content_->setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Tessal/Views/RootView.qml")));
  for (const QQmlError& error : content_->errors()) qWarning("Tessal: %s", qPrintable(error.toString()));
  // The root is null when the QML failed to load; the window then keeps the title "Tessal" and the
  // property links are skipped.
  if (QQuickItem* root = content_->rootObject()) {
    root->setProperty("app", QVariant::fromValue(&app));
    QQmlProperty title(root, QStringLiteral("windowTitle"));
    if (title.isValid()) {
      // The QML property is linked by its notify signal through the string-based SLOT macro. The
      // direct call right after picks up the title the view already has.
      title.connectNotifySignal(this, SLOT(followContentTitle()));
      followContentTitle();
    }
  }
  setCentralWidget(content_);
  content_->setFocus();

  // buildMenus must run before followContentRoute, because followContentRoute dereferences
  // settingsItem_, which buildMenus creates.
  buildMenus();
  if (QQuickItem* root = content_->rootObject()) {
    QQmlProperty route(root, QStringLiteral("route"));
    if (route.isValid()) route.connectNotifySignal(this, SLOT(followContentRoute()));
  }
  followContentRoute();
  placeWindow();
}

void MainWindow::followContentTitle() {
  const QString title = content_->rootObject()->property("windowTitle").toString();
  setWindowTitle(title.isEmpty() ? QStringLiteral("Tessal") : title);
}

void MainWindow::followContentRoute() {
  const QQuickItem* root = content_->rootObject();
  // Settings stays disabled when there is no root or the route is anything other than "ready".
  settingsItem_->setEnabled(root != nullptr && root->property("route").toString() == QLatin1String("ready"));
}

void MainWindow::buildMenus() {
  // Returns the QAction so callers can keep it or disable it. An empty key sequence gets no
  // shortcut, and an empty std::function makes the item do nothing.
  auto add = [this](QMenu* menu, const QString& title, const QKeySequence& keys, std::function<void()> action) {
    QAction* item = menu->addAction(title);
    if (!keys.isEmpty()) item->setShortcut(keys);
    connect(item, &QAction::triggered, this, [action = std::move(action)] {
      if (action) action();
    });
    return item;
  };
  auto editKeys = [this](QKeySequence keys) { return [this, keys] { sendKeysToFocus(keys); }; };

  QMenu* app = menuBar()->addMenu(QStringLiteral("Tessal"));
  add(app, QStringLiteral("About Tessal"), {}, actions_.about);
  add(app, QStringLiteral("Check for Updates\u2026"), {}, actions_.checkForUpdates)->setEnabled(actions_.hasUpdateFeed);
  app->addSeparator();
  settingsItem_ = add(app, QStringLiteral("Settings\u2026"), QKeySequence(QStringLiteral("Ctrl+,")), actions_.openSettings);
  app->addSeparator();
  add(app, QStringLiteral("Hide Tessal"), QKeySequence(QStringLiteral("Ctrl+H")), actions_.hideApp);
  app->addSeparator();
  add(app, QStringLiteral("Quit Tessal"), QKeySequence(QStringLiteral("Ctrl+Q")), actions_.quit);

  QMenu* edit = menuBar()->addMenu(QStringLiteral("Edit"));
  // A null pair marks a separator in the menu.
  const std::pair<const char*, const char*> editItems[] = {
      {"Undo", "Ctrl+Z"}, {"Redo", "Ctrl+Shift+Z"}, {nullptr, nullptr}, {"Cut", "Ctrl+X"},
      {"Copy", "Ctrl+C"}, {"Paste", "Ctrl+V"},       {"Select All", "Ctrl+A"}};
  for (const auto& [title, keys] : editItems) {
    if (title == nullptr) {
      edit->addSeparator();
      continue;
    }
    QKeySequence sequence(QString::fromLatin1(keys));
    add(edit, QString::fromLatin1(title), sequence, editKeys(sequence));
  }

  QMenu* window = menuBar()->addMenu(QStringLiteral("Window"));
  add(window, QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), [this] { showMinimized(); });
  add(window, QStringLiteral("Close"), QKeySequence(QStringLiteral("Ctrl+W")), [this] { close(); });
}

void MainWindow::sendKeysToFocus(const QKeySequence& keys) {
  // A key sent to a widget first tries the shortcuts, and so reached this
  // menu's own again, round and round until the stack ran out. The views'
  // window takes them without that; the guard keeps any other way from
  // coming back here.
  static bool sending = false;
  if (sending) return;
  QObject* target = QGuiApplication::focusObject();
  if (target == content_) target = content_->quickWindow();
  if (target == nullptr || keys.isEmpty()) return;
  sending = true;
  // The destructor clears the flag on every return path after this point.
  const struct Done {
    ~Done() { sending = false; }
  } done;
  // Only the first chord of the key sequence is replayed.
  const QKeyCombination combination = keys[0];
  QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
  QKeyEvent release(QEvent::KeyRelease, combination.key(), combination.keyboardModifiers());
  QCoreApplication::sendEvent(target, &press);
  QCoreApplication::sendEvent(target, &release);
}

void MainWindow::placeWindow() {
  if (auto stored = geometryFrom(defaults_.text(kGeometryKey)); stored && fitsAScreen(*stored)) {
    setGeometry(*stored);
    return;
  }
  // The menu bar's height is added so the content itself gets 640 pixels. With a 24-pixel menu bar
  // the window is 820 by 664.
  resize(kContentWidth, kContentHeight + menuBar()->sizeHint().height());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void MainWindow::storeGeometry() {
  // Written in the same "x y w h" format that geometryFrom reads back.
  const QRect g = geometry();
  (void)defaults_.set(kGeometryKey, QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                                        .toStdString());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Geometry is saved before the close decision, so a refused close still records where the window
  // was.
  storeGeometry();
  // Without a mayHide callback the close goes ahead, and WA_DeleteOnClose then destroys the
  // window.
  if (actions_.mayHide && !actions_.mayHide()) {
    event->ignore();
    showMinimized();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace tessal::app

#include "Shell/menu_bar_controller.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include "Design/tessal_logo.h"
#include "Design/theme.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

constexpr qreal kIconHeight = 12;
constexpr qreal kDimmedOpacity = 0.45;

// Linux trays do not tint a mask image as a Mac's menu bar does: the plain
// icon is a mid grey that reads on light and dark panels alike.
QColor plainInk() { return Theme::systemSecondary(); }

QColor tintColor(TrayTint tint) {
  return tint == TrayTint::danger ? Theme::Status::danger() : Theme::Status::warning();
}

QImage withOpacity(const QImage& image, qreal opacity) {
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(image.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setOpacity(opacity);
  painter.drawImage(QPointF(0, 0), image);
  return out;
}

}  // namespace

MenuBarController::MenuBarController(AppState& app) : app_(app), announcer_(app.isSetUp()) {
  connect(&app_, &AppState::changed, this, &MenuBarController::scheduleRefresh);
  // No context menu: the right button opens the popover as the left does.
  // A press soon after the one that closed the popover arrives as a double
  // click, and is a toggle too.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
        reason == QSystemTrayIcon::DoubleClick) {
      togglePopover();
    }
  });
  applyIcon();
  trayWatch_.setInterval(kTrayLookInterval);
  connect(&trayWatch_, &QTimer::timeout, this, &MenuBarController::lookForTray);
  lookForTray();
  trayWatch_.start();
}

MenuBarController::~MenuBarController() = default;

// One refresh for all the changes of one pass, after they are applied.
void MenuBarController::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        refreshQueued_ = false;
        applyIcon();
        announceIfNeeded();
      },
      Qt::QueuedConnection);
}

void MenuBarController::applyIcon() {
  const TraySnapshot state = traySnapshot(app_);
  const auto tint = iconTint(state);
  QImage image = TessalLogo::statusBarImage(kIconHeight, tint ? tintColor(*tint) : plainInk());
  if (isDimmed(state)) image = withOpacity(image, kDimmedOpacity);
  tray_.setIcon(QIcon(QPixmap::fromImage(image)));
  tray_.setToolTip(QString::fromStdString(trayTooltip(state)));
  if (popover_ && popover_->rootObject()) {
    popover_->rootObject()->setProperty("statusWord", QString::fromStdString(statusLabel(state)));
    popover_->rootObject()->setProperty("pillTone", static_cast<int>(headerPillTone(state)));
  }
}

void MenuBarController::announceIfNeeded() {
  // Until a tray host answers or the tray was given up, an announcement
  // waits: it would otherwise open the window of a login-item launch that a
  // tray host was about to take.
  if (!inTray_ && !gaveUpOnTray_) return;
  if (announcer_.shouldOpen(app_.status(), app_.isSetUp())) openPopover();
}

void MenuBarController::lookForTray() {
  const bool present = QSystemTrayIcon::isSystemTrayAvailable();
  if (present != inTray_) {
    inTray_ = present;
    if (present) {
      tray_.show();
    } else {
      closePopover();
      tray_.hide();
    }
    emit trayChanged(present);
    if (present) scheduleRefresh();
  }
  if (present || gaveUpOnTray_ || ++trayTries_ < kTrayTries) return;
  gaveUpOnTray_ = true;
  qWarning("Tessal: no system tray on this desktop; showing the window instead");
  if (app_.requestShowWindow) app_.requestShowWindow();
  scheduleRefresh();
}

void MenuBarController::togglePopover() {
  if (popover_ && popover_->isVisible()) {
    closePopover();
  } else {
    openPopover();
  }
}

QQuickView& MenuBarController::popover() {
  if (popover_) return *popover_;
  popover_ = std::make_unique<QQuickView>();
  popover_->setFlags(Qt::Popup | Qt::FramelessWindowHint);
  popover_->setTitle(QStringLiteral("Tessal Popover"));
  // The views have one light palette, whatever the desktop's.
  popover_->setColor(Theme::paper());
  popover_->setResizeMode(QQuickView::SizeViewToRootObject);
  popover_->setInitialProperties({{"app", QVariant::fromValue(static_cast<QObject*>(&app_))}});
  popover_->setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Tessal/Views/PopoverView.qml")));
  for (const QQmlError& error : popover_->errors()) qWarning("Tessal: %s", qPrintable(error.toString()));
  if (QQuickItem* root = popover_->rootObject()) {
    connect(root, SIGNAL(openWindow()), this, SLOT(openWindowFromPopover()));
    connect(root, SIGNAL(quit()), this, SLOT(quitApp()));
  }
  popover_->installEventFilter(this);
  // It grows and shrinks with what it shows: placed again, so that above a
  // tray at the bottom it stays on the screen and off the icon.
  auto placeIfShown = [this] {
    if (popover_->isVisible()) placePopover();
  };
  connect(popover_.get(), &QWindow::widthChanged, this, placeIfShown);
  connect(popover_.get(), &QWindow::heightChanged, this, placeIfShown);
  applyIcon();
  return *popover_;
}

void MenuBarController::openPopover() {
  if (!inTray_) {
    if (app_.requestShowWindow) app_.requestShowWindow();
    return;
  }
  QQuickView& view = popover();
  app_.loadTraffic(true);
  placePopover();
  view.show();
  view.raise();
  view.requestActivate();
  // The popup's grab brings every press to it, the ones outside included
  // (see eventFilter).
  view.setMouseGrabEnabled(true);
  view.setKeyboardGrabEnabled(true);
}

void MenuBarController::quitApp() { app_.quit(); }

void MenuBarController::openWindowFromPopover() {
  closePopover();
  if (app_.requestShowWindow) app_.requestShowWindow();
}

void MenuBarController::closePopover() {
  if (!popover_ || !popover_->isVisible()) return;
  popover_->setMouseGrabEnabled(false);
  popover_->setKeyboardGrabEnabled(false);
  popover_->hide();
}

// Under the icon, centred on it and kept on its screen; above it when the
// tray is at the bottom. At the pointer when the tray tells no place.
void MenuBarController::placePopover() {
  const QSize size = popover_->size();
  const QRect icon = tray_.geometry();
  const QPoint at = icon.isValid() ? icon.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(at);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(at, size);
  QPoint place = icon.isValid() ? QPoint(icon.center().x() - size.width() / 2, icon.bottom() + 1) : at;
  if (icon.isValid() && place.y() + size.height() > area.bottom() + 1) place.setY(icon.top() - size.height());
  place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  popover_->setPosition(place);
}

bool MenuBarController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != popover_.get()) return false;
  if (event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    if (!QRectF(QPointF(0, 0), popover_->size()).contains(press->position())) {
      closePopover();
      return true;
    }
  } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    closePopover();
    return true;
  }
  return false;
}

}  // namespace tessal::app

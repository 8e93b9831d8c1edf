#pragma once
// The app's one palette and its font rule, a singleton of Tessal.Kit:
//   Theme.ink, Theme.font(14, Font.Medium), …
// There is no dark variant. The platform colours that the badges and a few
// views name (secondary, green, orange, red, blue) have no Linux source, so
// they are fixed here, chosen once for a light appearance.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(QColor signal READ signal CONSTANT)
  Q_PROPERTY(QColor signalDeep READ signalDeep CONSTANT)
  Q_PROPERTY(QColor mist READ mist CONSTANT)
  Q_PROPERTY(QColor coolGrey READ coolGrey CONSTANT)
  Q_PROPERTY(QColor paper READ paper CONSTANT)
  Q_PROPERTY(QColor ink READ ink CONSTANT)
  Q_PROPERTY(QColor bodyText READ bodyText CONSTANT)
  Q_PROPERTY(QColor muted READ muted CONSTANT)
  Q_PROPERTY(QColor decorative READ decorative CONSTANT)
  Q_PROPERTY(QColor hairlineColor READ hairlineColor CONSTANT)
  Q_PROPERTY(QColor success READ success CONSTANT)
  Q_PROPERTY(QColor warning READ warning CONSTANT)
  Q_PROPERTY(QColor danger READ danger CONSTANT)
  Q_PROPERTY(QColor hover READ hover CONSTANT)

  Q_PROPERTY(QColor systemSecondary READ systemSecondary CONSTANT)
  Q_PROPERTY(QColor systemGreen READ systemGreen CONSTANT)
  Q_PROPERTY(QColor systemOrange READ systemOrange CONSTANT)
  Q_PROPERTY(QColor systemRed READ systemRed CONSTANT)
  Q_PROPERTY(QColor systemBlue READ systemBlue CONSTANT)

 public:
  using QObject::QObject;

  static QColor signal() { return rgb(216, 221, 253); }
  static QColor signalDeep() { return rgb(199, 207, 252); }
  static QColor mist() { return rgb(230, 233, 251); }
  static QColor coolGrey() { return rgb(240, 241, 245); }
  static QColor paper() { return QColor(Qt::white); }
  static QColor ink() { return rgb(26, 26, 32); }
  static QColor bodyText() { return rgb(75, 75, 87); }
  static QColor muted() { return rgb(89, 89, 99); }
  static QColor decorative() { return rgb(138, 138, 150); }
  static QColor hairlineColor() { return rgb(230, 230, 236); }
  static QColor success() { return rgb(44, 98, 56); }
  static QColor warning() { return rgb(120, 78, 8); }
  static QColor danger() { return rgb(153, 47, 34); }
  static QColor hover() { return rgb(247, 248, 251); }

  static QColor systemSecondary() { return rgb(128, 128, 128); }
  static QColor systemGreen() { return rgb(40, 167, 69); }
  static QColor systemOrange() { return rgb(230, 126, 0); }
  static QColor systemRed() { return rgb(215, 48, 39); }
  static QColor systemBlue() { return rgb(0, 113, 227); }

  // The tray icon's tints, with their three-decimal components as given.
  struct Status {
    static QColor warning() { return QColor::fromRgbF(0.471f, 0.306f, 0.031f); }
    static QColor danger() { return QColor::fromRgbF(0.6f, 0.184f, 0.133f); }
  };

  // `size` in device-independent pixels; `weight` a QFont::Weight (QML's
  // Font.Medium, …); `letterSpacing` in pixels. Inter when registered, else
  // the application's font.
  Q_INVOKABLE static QFont font(qreal size, int weight, qreal letterSpacing = 0);

 private:
  static QColor rgb(int red, int green, int blue) { return QColor(red, green, blue); }
};

}  // namespace tessal::app

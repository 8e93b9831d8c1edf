#pragma once
// The logo as QML items of Tessal.Kit: TessalLogoShape (the 101 by 90
// frame, filled with `color`) and TessalGlyph (the bars alone, in ink).

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class TessalLogoShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit TessalLogoShape(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 signals:
  void colorChanged();

 private:
  QColor color_;
};

class TessalGlyph : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit TessalGlyph(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
};

}  // namespace tessal::app

/*
 * Paints the two logo items: on each paint, each builds its path from TessalLogo at the item's
 * current width and height and fills it antialiased through one shared helper.
 */
#include "Design/tessal_logo_items.h"

#include <QPainter>

#include "Design/theme.h"
#include "Design/tessal_logo.h"

namespace tessal::app {
namespace {

void fill(QPainter* painter, const QPainterPath& path, const QColor& color) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(path, color);
}

}  // namespace

TessalLogoShape::TessalLogoShape(QQuickItem* parent)
    : QQuickPaintedItem(parent), color_(Theme::ink()) {}

void TessalLogoShape::setColor(const QColor& color) {
  // An equal colour returns early, so setting the same value again neither emits colorChanged nor
  // schedules a repaint.
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void TessalLogoShape::paint(QPainter* painter) {
  fill(painter, TessalLogo::shapePath(QRectF(0, 0, width(), height())), color_);
}

TessalGlyph::TessalGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void TessalGlyph::paint(QPainter* painter) {
  fill(painter, TessalLogo::glyphPath(QSizeF(width(), height())), Theme::ink());
}

}  // namespace tessal::app

/*
 * Builds the logo as painter paths of rounded bars and renders it into status-bar images.
 * `shapePath` lays out the bar set `kBars` in a 101×90 design space scaled into a rectangle.
 * `glyphPath` lays out the tight bar set from its own tight width and height. `statusBarImage`
 * fills the glyph path into a transparent image at a device pixel ratio. An image drawn without a
 * colour is tagged with a text key, which `isMaskImage` later checks.
 */
#include "Design/tessal_logo.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>

namespace tessal::app::TessalLogo {
namespace {

// Text key marking an image drawn for tinting by its user.
constexpr const char* kMaskKey = "tessal-mask";

}  // namespace

QPainterPath shapePath(const QRectF& rect) {
  // Each axis scales on its own. A 202×90 rectangle gives sx = 2 and sy = 1, so the bars and the
  // corner radii stretch with the rectangle.
  const qreal sx = rect.width() / 101.0;
  const qreal sy = rect.height() / 90.0;
  QPainterPath path;
  for (const QRectF& bar : kBars) {
    path.addRoundedRect(QRectF(rect.left() + bar.x() * sx, rect.top() + bar.y() * sy,
                               bar.width() * sx, bar.height() * sy),
                        kCornerRadius * sx, kCornerRadius * sy);
  }
  return path;
}

QPainterPath glyphPath(const QSizeF& size) {
  const qreal ex = size.width() / kTightWidth;
  const qreal ey = size.height() / kTightHeight;
  QPainterPath path;
  for (const QRectF& bar : kTightBars) {
    // Both radii use the horizontal scale, so the corners stay circular even when the size isn't
    // proportional.
    path.addRoundedRect(QRectF(bar.x() * ex, bar.y() * ey, bar.width() * ex, bar.height() * ey),
                        kCornerRadius * ex, kCornerRadius * ex);
  }
  return path;
}

QImage statusBarImage(qreal height, std::optional<QColor> color, qreal devicePixelRatio) {
  // The width follows from the height through the glyph's tight aspect. Both sides are rounded up
  // after multiplying by the ratio, so the glyph is never clipped. At ratio 2 a height of 18 gives
  // 36 rows.
  const qreal s = height / kTightHeight;
  const QSize pixels(static_cast<int>(std::ceil(kTightWidth * s * devicePixelRatio)),
                     static_cast<int>(std::ceil(height * devicePixelRatio)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(devicePixelRatio);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The image's origin is its top-left corner, where the glyph starts.
  painter.fillPath(glyphPath(QSizeF(kTightWidth * s, height)), color.value_or(QColor(Qt::black)));
  painter.end();
  // Only colourless images get the mask key, marking them for tinting by their user.
  if (!color) image.setText(kMaskKey, "1");
  return image;
}

QImage statusBarImage(qreal height, std::optional<QColor> color) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // This uses the primary screen's ratio, or 1 when there is no screen.
  return statusBarImage(height, color, screen ? screen->devicePixelRatio() : 1.0);
}

bool isMaskImage(const QImage& image) { return image.text(kMaskKey) == QLatin1String("1"); }

}  // namespace tessal::app::TessalLogo

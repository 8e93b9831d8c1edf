/*
 * Implements SymbolIcon. It maps a symbol name to an SVG file in the icon folder, renders the SVG
 * into an offscreen image at the window's pixel ratio, tints it with `color`, and centres it in
 * the item. The folder is a process-wide setting filled lazily. A name is checked before it
 * becomes a file path, so only lower-case dotted names ever reach the file system. Every setter
 * skips unchanged values, emits its signal and asks for a repaint.
 */
#include "Design/symbol_icon.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include "Core/places.h"

namespace tessal::app {
namespace {

// The folder is held in a function-local static. It is empty until a test sets it or until
// `iconFolder` first fills in the bundle path.
QString& folderSetting() {
  static QString folder;
  return folder;
}

// Symbol names are dotted words; anything else never names a file.
bool isSymbolName(const QString& name) {
  // Only ASCII lower-case letters, digits and dots pass. The check for values above 127 is needed
  // because `isLower` also accepts non-ASCII lower-case letters. "Checkmark" fails on its capital,
  // "/etc/passwd" on '/', and "../fonts/x" on its leading dot. ".." anywhere is refused too.
  if (name.isEmpty() || name.startsWith('.')) return false;
  for (QChar c : name) {
    if (!(c.isLower() || c.isDigit() || c == '.') || c.unicode() > 127) return false;
  }
  return !name.contains(QLatin1String(".."));
}

}  // namespace

SymbolIcon::SymbolIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // The implicit size starts at the default `size_` of 16.
  setImplicitSize(size_, size_);
}

void SymbolIcon::setIconFolder(const QString& folder) { folderSetting() = folder; }

QString SymbolIcon::iconFolder() {
  if (folderSetting().isEmpty()) {
    folderSetting() = QString::fromStdString((Places::fromSystem().bundleResources() / "icons").string());
  }
  return folderSetting();
}

void SymbolIcon::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  update();
}

void SymbolIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

// The implicit size follows `size`, but painting uses the item's actual width and height.
void SymbolIcon::setSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  setImplicitSize(size_, size_);
  emit sizeChanged();
  update();
}

QString SymbolIcon::file() const {
  // A rejected name gives an empty path, which `resolved` treats as missing.
  if (!isSymbolName(name_)) return {};
  return iconFolder() + '/' + name_ + QLatin1String(".svg");
}

bool SymbolIcon::resolved() const {
  const QString path = file();
  // This isn't cached: each call checks the file system again.
  return !path.isEmpty() && QFileInfo::exists(path);
}

void SymbolIcon::paint(QPainter* painter) {
  if (!resolved()) return;
  QSvgRenderer renderer(file());
  if (!renderer.isValid()) return;
  // Without a window the ratio is 1.
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSizeF box = QSizeF(width(), height());
  // The SVG's own size is scaled to fit the box with its aspect kept. For example, a 24×20 SVG in
  // a 16×16 box becomes 16×13.33. At ratio 2 the image is then 32×26 pixels.
  const QSizeF shape = QSizeF(renderer.defaultSize()).scaled(box, Qt::KeepAspectRatio);
  QImage image((shape * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  // A zero-sized shape, as from an empty box, gives a null image, and nothing is drawn.
  if (image.isNull()) return;
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter imagePainter(&image);
  renderer.render(&imagePainter, QRectF(QPointF(0, 0), shape));
  // Keep the icon's coverage, take the colour.
  imagePainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  imagePainter.fillRect(QRectF(QPointF(0, 0), shape), color_);
  imagePainter.end();
  // The leftover space is split evenly. In the 16×13.33 example the origin is (0, 1.33).
  const QPointF origin((box.width() - shape.width()) / 2, (box.height() - shape.height()) / 2);
  painter->drawImage(origin, image);
}

}  // namespace tessal::app

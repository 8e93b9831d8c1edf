#pragma once
// A symbol by its name ("checkmark", "info.circle", …), drawn from the SVG
// icon the bundle carries for it (Contents/Resources/icons/<name>.svg) and
// recoloured on the processor, so the software renderer of the view tests
// draws it too. An unknown name draws nothing; `resolved` tells.

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tessal::app {

class SymbolIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(bool resolved READ resolved NOTIFY nameChanged)

 public:
  explicit SymbolIcon(QQuickItem* parent = nullptr);

  // Where the icons are read from; the bundle's folder unless set (tests).
  static void setIconFolder(const QString& folder);
  static QString iconFolder();

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal size() const { return size_; }
  void setSize(qreal size);
  bool resolved() const;

  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colorChanged();
  void sizeChanged();

 private:
  QString file() const;

  QString name_;
  QColor color_{Qt::black};
  qreal size_ = 16;
};

}  // namespace tessal::app

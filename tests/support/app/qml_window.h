#pragma once
// One QML file in a window for the view tests: items found by objectName,
// grabs saved as PNGs under the build tree (TESSAL_GRAB_DIR), pixels read
// at item positions, clicks at item positions.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <memory>

namespace tessal::app::testing {

class QmlWindow {
 public:
  // Empty errors() when the file loaded and the window is exposed.
  explicit QmlWindow(const QString& file) {
    view_.setResizeMode(QQuickView::SizeViewToRootObject);
    view_.setSource(QUrl::fromLocalFile(file));
    for (const QQmlError& error : view_.errors()) errors_ += error.toString() + '\n';
    if (!errors_.isEmpty()) return;
    view_.show();
    if (!QTest::qWaitForWindowExposed(&view_)) errors_ = "window not exposed";
  }

  const QString& errors() const { return errors_; }
  QQuickItem* root() const { return view_.rootObject(); }
  QQuickView& view() { return view_; }

  QQuickItem* item(const char* objectName) const {
    return root() ? root()->findChild<QQuickItem*>(objectName) : nullptr;
  }

  // Renders the window now and keeps the picture as <name>.png.
  QImage grab(const QString& name) {
    image_ = view_.grabWindow();
    QDir().mkpath(TESSAL_GRAB_DIR);
    image_.save(QStringLiteral(TESSAL_GRAB_DIR "/%1.png").arg(name));
    return image_;
  }

  // The colour of the last grab at `local` in `item`'s coordinates.
  QColor pixel(const QQuickItem* item, QPointF local) const {
    const QPointF scene = item->mapToScene(local) * image_.devicePixelRatio();
    return image_.pixelColor(scene.toPoint());
  }

  QPoint scenePoint(const QQuickItem* item, QPointF local) const {
    return item->mapToScene(local).toPoint();
  }
  void click(const QQuickItem* item, QPointF local) {
    QTest::mouseClick(&view_, Qt::LeftButton, {}, scenePoint(item, local));
  }
  void press(const QQuickItem* item, QPointF local) {
    QTest::mousePress(&view_, Qt::LeftButton, {}, scenePoint(item, local));
  }
  void release(const QQuickItem* item, QPointF local) {
    QTest::mouseRelease(&view_, Qt::LeftButton, {}, scenePoint(item, local));
  }

 private:
  QQuickView view_;
  QString errors_;
  QImage image_;
};

inline QString galleryFile(const char* name) {
  return QStringLiteral(TESSAL_APP_SOURCE_DIR "/Design/gallery/%1").arg(name);
}

// The kit gallery in a window, grabbed once as <suite>.png.
class KitGalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.errors().isEmpty()) << window_.errors().toStdString();
    window_.grab(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_suite()->name()));
  }
  QQuickItem* item(const char* name) {
    QQuickItem* found = window_.item(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QmlWindow window_{galleryFile("KitGallery.qml")};
};

}  // namespace tessal::app::testing

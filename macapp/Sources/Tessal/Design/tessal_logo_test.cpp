/*
 * Checks the logo three ways: the shape drawn in its own 101 by 90 frame must give back kBars, the
 * tray image must put its bars where the glyph places them at ratios 1 and 2, and the gallery's
 * mark must size its glyph and wordmark and carry an accessible name.
 */
#include "Design/tessal_logo.h"

#include <gtest/gtest.h>

#include <QAccessible>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

TEST(TessalLogoTest, ShapeInItsOwnFrameReproducesTheBars) {
  const QList<QPolygonF> bars = TessalLogo::shapePath(QRectF(0, 0, 101, 90)).toSubpathPolygons();
  ASSERT_EQ(bars.size(), 3);
  for (int i = 0; i < 3; ++i) {
    const QRectF got = bars[i].boundingRect();
    const QRectF want = TessalLogo::kBars[i];
    EXPECT_NEAR(got.x(), want.x(), 1e-9) << i;
    EXPECT_NEAR(got.y(), want.y(), 1e-9) << i;
    EXPECT_NEAR(got.width(), want.width(), 1e-9) << i;
    EXPECT_NEAR(got.height(), want.height(), 1e-9) << i;
  }
  // The frame's middle bar is 82.426 wide and the cropped one 82.425; both are pinned so neither
  // table drifts into the other.
  EXPECT_DOUBLE_EQ(TessalLogo::kBars[1].width(), 82.426);
  EXPECT_DOUBLE_EQ(TessalLogo::kTightBars[1].width(), 82.425);
}

TEST(TessalLogoTest, StatusImageHasTheWideBarAcrossAndTheTopBarOnTop) {
  const QImage mask = TessalLogo::statusBarImage(12, std::nullopt, 1.0);
  // At height 12 the glyph is 12 × 1.34188 ≈ 16.10 pixels wide, so the 17 columns leave the last
  // one only partly covered.
  EXPECT_EQ(mask.size(), QSize(17, 12));
  EXPECT_TRUE(TessalLogo::isMaskImage(mask));
  // Middle bar: rows 4.8 to 7.2; the last column is only partly covered.
  for (int x = 0; x < 17; ++x) EXPECT_GT(qAlpha(mask.pixel(x, 6)), 0) << x;
  EXPECT_EQ(qAlpha(mask.pixel(8, 6)), 255);
  EXPECT_LT(qAlpha(mask.pixel(16, 6)), 128);
  EXPECT_EQ(QColor::fromRgba(mask.pixel(8, 6)).rgb(), QColor(Qt::black).rgb());
  // Top bar at the top, centred; nothing at the top-left corner.
  EXPECT_EQ(qAlpha(mask.pixel(8, 1)), 255);
  // Column 0 is left of the top bar, which starts near 15.75 / 82.425 × 16.10 ≈ 3.08; row 3 lies
  // between the top bar's end near 2.43 and the middle bar's start near 4.79.
  EXPECT_EQ(qAlpha(mask.pixel(0, 1)), 0);
  EXPECT_EQ(qAlpha(mask.pixel(0, 3)), 0);

  // At ratio 2 the image is 24 device pixels high and 33 wide, and pixel (16, 12) falls inside the
  // middle bar, so it shows the tint unblended.
  const QImage tinted = TessalLogo::statusBarImage(12, QColor(153, 47, 34), 2.0);
  EXPECT_FALSE(TessalLogo::isMaskImage(tinted));
  EXPECT_EQ(tinted.size(), QSize(33, 24));
  EXPECT_EQ(tinted.pixelColor(16, 12), QColor(153, 47, 34));
}

TEST(TessalLogoTest, MarkWithWordmarkSizesItsGlyphAndSpacing) {
  testing::QmlWindow window(testing::galleryFile("KitGallery.qml"));
  // The gallery must load without errors before its items are looked up by object name.
  ASSERT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
  QQuickItem* mark = window.item("markWithWord");
  ASSERT_NE(mark, nullptr);
  QQuickItem* glyph = mark->findChild<QQuickItem*>("markGlyph");
  QQuickItem* word = mark->findChild<QQuickItem*>("markWord");
  ASSERT_TRUE(glyph && word);
  EXPECT_EQ(glyph->height(), 15);
  // A glyph 15 high is 15 × 1.34188 ≈ 20.128 wide.
  EXPECT_NEAR(glyph->width(), 20.128, 0.001);
  EXPECT_DOUBLE_EQ(word->x() - glyph->width(), 8);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(mark);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Tessal");
}

}  // namespace
}  // namespace tessal::app

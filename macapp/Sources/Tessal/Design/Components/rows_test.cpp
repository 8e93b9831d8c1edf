/*
 * Checks the list-row components through named gallery items: section headers, footers, spec rows,
 * stat pairs and eyebrow titles. The layout checks work in each item's coordinates through
 * `mapToItem` and allow a pixel or less of rounding. The text checks read the properties of the
 * QML text items: `lineCount`, `truncated`, `textFormat` and `shownText`.
 */
#include <gtest/gtest.h>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

using RowsTest = testing::KitGalleryTest;

// A header shows when a section has an accessory even without a title, and it must have height. A
// section with neither hides its header.
TEST_F(RowsTest, HeaderRowOnlyWithATitleOrAnAccessory) {
  QQuickItem* accessoryOnly = item("sectionAccessoryOnly");
  QQuickItem* plain = item("sectionPlain");
  ASSERT_TRUE(accessoryOnly && plain);
  QQuickItem* header = accessoryOnly->findChild<QQuickItem*>("sectionHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->isVisible());
  EXPECT_GT(header->height(), 0);
  // The accessory sits at the trailing edge.
  QQuickItem* slot = header->childItems().last();
  EXPECT_NEAR(slot->mapToItem(header, QPointF(slot->width(), 0)).x(), header->width(), 1);
  QQuickItem* plainHeader = plain->findChild<QQuickItem*>("sectionHeader");
  ASSERT_NE(plainHeader, nullptr);
  EXPECT_FALSE(plainHeader->isVisible());
}

TEST_F(RowsTest, LongFooterWrapsInFull) {
  QQuickItem* section = item("sectionLongFooter");
  ASSERT_TRUE(section);
  QQuickItem* footer = section->findChild<QQuickItem*>("sectionFooter");
  ASSERT_NE(footer, nullptr);
  // A 500-character footer must be kept whole: not truncated, over two lines, and at least as tall
  // as its laid-out text.
  EXPECT_EQ(footer->property("text").toString().size(), 500);
  EXPECT_FALSE(footer->property("truncated").toBool());
  EXPECT_GT(footer->property("lineCount").toInt(), 2);
  EXPECT_GE(footer->height(), footer->property("contentHeight").toReal());
}

TEST_F(RowsTest, SpecValueWrapsTrailingAndStaysSelectablePlainText) {
  QQuickItem* row = item("specLong");
  ASSERT_TRUE(row);
  QQuickItem* value = row->findChild<QQuickItem*>("specValue");
  ASSERT_NE(value, nullptr);
  EXPECT_GT(value->property("lineCount").toInt(), 1);
  // The wrapped value may not run past the row's right edge by more than half a pixel.
  EXPECT_LE(value->mapToItem(row, QPointF(value->width(), 0)).x(), row->width() + 0.5);
  EXPECT_EQ(value->property("horizontalAlignment").toInt(), int(Qt::AlignRight));
  // Read-only with mouse selection lets the value be copied without being edited. PlainText shows
  // any markup as written.
  EXPECT_TRUE(value->property("readOnly").toBool());
  EXPECT_TRUE(value->property("selectByMouse").toBool());
  EXPECT_EQ(value->property("textFormat").toInt(), int(Qt::PlainText));
}

TEST_F(RowsTest, StatPairDigitsAreEquallyWide) {
  QQuickItem* ones = item("stat111");
  QQuickItem* eights = item("stat888");
  ASSERT_TRUE(ones && eights);
  QQuickItem* oneValue = ones->findChild<QQuickItem*>("statValue");
  QQuickItem* eightValue = eights->findChild<QQuickItem*>("statValue");
  ASSERT_TRUE(oneValue && eightValue);
  EXPECT_GT(oneValue->width(), 0);
  // "111" and "888" must render equally wide, which holds only with equal-width digits.
  EXPECT_DOUBLE_EQ(oneValue->width(), eightValue->width());
}

TEST_F(RowsTest, EyebrowShowsCapitals) {
  QQuickItem* eyebrow = item("eyebrow");
  ASSERT_TRUE(eyebrow);
  // `shownText` is the capitalised form of the eyebrow's text.
  EXPECT_EQ(eyebrow->property("shownText").toString(), "APPS ON THIS MAC");
}

}  // namespace
}  // namespace tessal::app

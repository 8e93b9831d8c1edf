/*
 * Checks the button components in the kit gallery by grabbing the window and reading pixels: the
 * fill at rest, pressed and disabled, the label colour, plain-text labels, the clickable padding
 * and the compact size. Items come from the shared fixture by name, and `window_` drives the
 * presses and the pixel reads. Every press is paired with a release on the same point, so a button
 * is never left held down for the next step.
 */
#include <gtest/gtest.h>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

using ButtonsTest = testing::KitGalleryTest;

// A point inside the fill, clear of the label.
constexpr QPointF kFillPoint(3, 14);

// The fill is sampled at `kFillPoint`, where the label never draws, so the label's colour can't
// skew the fill reading.
TEST_F(ButtonsTest, PrimaryFillsNormalPressedAndDisabled) {
  QQuickItem* primary = item("primary");
  QQuickItem* disabled = item("primaryDisabled");
  ASSERT_TRUE(primary && disabled);
  window_.grab("buttons");
  EXPECT_EQ(window_.pixel(primary, kFillPoint), QColor(26, 26, 32));
  // The label is drawn in white somewhere on its centre line.
  bool white = false;
  // The scan runs along the vertical middle and stops at the first pure white pixel; a label drawn
  // only in anti-aliased greys would fail the check.
  for (int x = 0; x < primary->width() && !white; ++x) {
    white = window_.pixel(primary, QPointF(x, primary->height() / 2)) == QColor(Qt::white);
  }
  EXPECT_TRUE(white);

  // The press is held during the grab, so the grab shows the pressed fill rather than the resting
  // one.
  window_.press(primary, QPointF(primary->width() / 2, primary->height() / 2));
  window_.grab("buttons-primary-pressed");
  EXPECT_EQ(window_.pixel(primary, kFillPoint), QColor(75, 75, 87));
  window_.release(primary, QPointF(primary->width() / 2, primary->height() / 2));

  // Pressing a disabled button must leave its disabled fill as it is. The label colour is read
  // from the `labelColor` property, not from pixels.
  window_.press(disabled, QPointF(disabled->width() / 2, disabled->height() / 2));
  window_.grab("buttons-disabled-pressed");
  EXPECT_EQ(window_.pixel(disabled, kFillPoint), QColor(240, 241, 245));
  EXPECT_EQ(disabled->property("labelColor").value<QColor>(), QColor(138, 138, 150));
  window_.release(disabled, QPointF(disabled->width() / 2, disabled->height() / 2));
}

TEST_F(ButtonsTest, SecondaryPressedShowsTheHoverFillInsideItsOutline) {
  QQuickItem* secondary = item("secondary");
  ASSERT_TRUE(secondary);
  window_.press(secondary, QPointF(secondary->width() / 2, secondary->height() / 2));
  window_.grab("buttons-secondary-pressed");
  // x = 4 at mid height lies just inside the outline and shows the pressed fill. y = 0 at mid
  // width lies on the outline, which stays ink.
  EXPECT_EQ(window_.pixel(secondary, QPointF(4, secondary->height() / 2)), QColor(247, 248, 251));
  EXPECT_EQ(window_.pixel(secondary, QPointF(secondary->width() / 2, 0)), QColor(26, 26, 32));
  window_.release(secondary, QPointF(secondary->width() / 2, secondary->height() / 2));
  // Markup in a label is shown as it is.
  EXPECT_EQ(secondary->property("text").toString(), "Open <b>logs</b>");
  // The label is the button's `contentItem`. PlainText keeps "<b>" as literal characters instead
  // of bold markup.
  QQuickItem* label = secondary->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("textFormat").toInt(), int(Qt::PlainText));
}

// A button that can't be pressed looks it: grey label (and outline).
TEST_F(ButtonsTest, SecondaryAndQuietLookDisabled) {
  QQuickItem* secondary = item("secondaryDisabled");
  QQuickItem* quiet = item("quietDisabled");
  ASSERT_TRUE(secondary && quiet);
  const QColor grey(138, 138, 150);
  EXPECT_EQ(secondary->property("labelColor").value<QColor>(), grey);
  // y = 0 is the top outline, so a disabled secondary draws its outline in the same grey as its
  // label.
  EXPECT_EQ(window_.pixel(secondary, QPointF(secondary->width() / 2, 0)), grey) << "the outline";
  EXPECT_EQ(quiet->property("labelColor").value<QColor>(), grey);
  // The enabled secondary is the control case: its label keeps the ink colour.
  EXPECT_EQ(item("secondary")->property("labelColor").value<QColor>(), QColor(26, 26, 32));
}

TEST_F(ButtonsTest, QuietButtonFiresFromItsClearPadding) {
  QQuickItem* quiet = item("quiet");
  ASSERT_TRUE(quiet);
  // (2, 2) lies in the padding, off the label. The gallery root counts clicks in `quietClicks`, so
  // exactly one click must register.
  window_.click(quiet, QPointF(2, 2));
  EXPECT_EQ(window_.root()->property("quietClicks").toInt(), 1);
}

TEST_F(ButtonsTest, CompactIsLowerThanRegular) {
  QQuickItem* regular = item("primary");
  QQuickItem* compact = item("primaryCompact");
  ASSERT_TRUE(regular && compact);
  // Compact must be smaller in both dimensions, not just in height.
  EXPECT_LT(compact->height(), regular->height());
  EXPECT_LT(compact->width(), regular->width());
}

}  // namespace
}  // namespace tessal::app

/*
 * Checks the status marks: pills upper-case their text and use fill and label colours by tone, and
 * an inert pill has neither fill nor padding. Badges fill with their tone at low strength and draw
 * a full-strength dot. All checks read pixels or properties of named gallery items through
 * `window_`.
 */
#include <gtest/gtest.h>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

using StatusMarksTest = testing::KitGalleryTest;

// Where the pill's fill shows: inside the padding, off the rounded corner.
constexpr QPointF kPillFillPoint(6, 10);

TEST_F(StatusMarksTest, PillUpperCasesIndependentlyOfTheLocale) {
  QQuickItem* pill = window_.item("pillDanger");
  ASSERT_NE(pill, nullptr);
  // `shownText` must be "STRASSE" whatever the locale, since upper-casing goes by
  // locale-independent rules.
  EXPECT_EQ(pill->property("shownText").toString(), "STRASSE");
}

TEST_F(StatusMarksTest, DangerPillIsDangerTextOnMist) {
  QQuickItem* pill = window_.item("pillDanger");
  ASSERT_NE(pill, nullptr);
  // `kPillFillPoint` lies inside the padding and off the rounded corner, so it shows the fill
  // itself.
  EXPECT_EQ(window_.pixel(pill, kPillFillPoint), QColor(230, 233, 251));
  // The darkest pixel of the label is the danger colour itself.
  QColor darkest(Qt::white);
  // The scan keeps 14 px from the sides and 7 px from the top and bottom, staying inside the label
  // area. Anti-aliasing only lightens pixels, so the darkest one is the exact text colour.
  for (int x = 14; x < pill->width() - 14; ++x) {
    for (int y = 7; y < pill->height() - 7; ++y) {
      const QColor c = window_.pixel(pill, QPointF(x, y));
      if (c.lightness() < darkest.lightness()) darkest = c;
    }
  }
  EXPECT_EQ(darkest, QColor(153, 47, 34));
}

TEST_F(StatusMarksTest, InertPillHasNoFillAndNoPadding) {
  QQuickItem* pill = window_.item("pillInert");
  ASSERT_NE(pill, nullptr);
  // (1, 1) shows the white window background, so the inert pill draws no fill. Its implicit size
  // equals its label's, so it adds no padding.
  EXPECT_EQ(window_.pixel(pill, QPointF(1, 1)), QColor(Qt::white));
  QQuickItem* label = pill->childItems().value(0);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(pill->implicitWidth(), label->implicitWidth());
  EXPECT_EQ(pill->implicitHeight(), label->implicitHeight());
}

TEST_F(StatusMarksTest, BadgeFillIsItsToneAtFourteenPercentWhileTheDotIsFull) {
  QQuickItem* badge = window_.item("badgeGood");
  ASSERT_NE(badge, nullptr);
  const QColor tone = badge->property("toneColor").value<QColor>();
  // `over` blends a channel at 14% over white. A channel of 0 gives round(219.3) = 219, and 255
  // stays 255. Each channel may differ by 1.
  auto over = [](int channel) { return qRound(channel * 0.14 + 255 * 0.86); };
  const QColor fill = window_.pixel(badge, QPointF(badge->width() / 2, 1));
  EXPECT_NEAR(fill.red(), over(tone.red()), 1);
  EXPECT_NEAR(fill.green(), over(tone.green()), 1);
  EXPECT_NEAR(fill.blue(), over(tone.blue()), 1);
  QQuickItem* dot = badge->findChild<QQuickItem*>("badgeDot");
  ASSERT_NE(dot, nullptr);
  // The dot's pixel at (3, 3) must equal the tone exactly, with no blending.
  EXPECT_EQ(window_.pixel(dot, QPointF(3, 3)), tone);
}

}  // namespace
}  // namespace tessal::app

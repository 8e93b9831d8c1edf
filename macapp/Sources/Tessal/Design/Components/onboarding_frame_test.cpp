/*
 * Checks the onboarding pieces. One is the StepDots row: only a valid current index is
 * highlighted, the current dot is longer, and the row has an accessible name. The other is the
 * onboarding card and footer: both are 460 wide and centred in an 820-wide window. Each test loads
 * its own gallery file into a fresh `QmlWindow` and fails at once if QML reported errors.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include "Design/theme.h"
#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

using testing::galleryFile;
using testing::QmlWindow;

// The dots of a StepDots row, in order.
QList<QQuickItem*> dotsOf(QQuickItem* row) {
  // Dots are picked out as the children exactly 6 high, so any other children of the row that have
  // another height are left out.
  QList<QQuickItem*> dots;
  for (QQuickItem* child : row->childItems()) {
    if (child->height() == 6) dots.append(child);
  }
  return dots;
}

TEST(OnboardingFrameTest, StepDotsHighlightOnlyAValidIndex) {
  QmlWindow window(galleryFile("KitGallery.qml"));
  ASSERT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
  window.grab("step-dots");
  QQuickItem* dots = window.item("dots26");
  ASSERT_NE(dots, nullptr);
  const QList<QQuickItem*> six = dotsOf(dots);
  ASSERT_EQ(six.size(), 6);
  // The current one stands out: ink, and longer than the others.
  for (int i = 0; i < 6; ++i) {
    // A dot counts as current when its pixel at (3, 3) is exactly `Theme::ink()`. Index 2 must be
    // the only such dot and the only one 16 wide; the others are 6.
    const bool current = window.pixel(six[i], QPointF(3, 3)) == Theme::ink();
    EXPECT_EQ(current, i == 2) << i;
    EXPECT_EQ(six[i]->width(), i == 2 ? 16 : 6) << i;
  }
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(dots);
  ASSERT_NE(accessible, nullptr);
  // The accessible name counts from one, so index 2 of 6 reads "Step 3 of 6".
  EXPECT_EQ(accessible->text(QAccessible::Name), "Step 3 of 6");

  QQuickItem* none = window.item("dots0");
  ASSERT_NE(none, nullptr);
  // With zero steps there are no dots and the row takes no width.
  EXPECT_TRUE(dotsOf(none).isEmpty());
  EXPECT_EQ(none->implicitWidth(), 0);

  QQuickItem* outOfRange = window.item("dotsOut");
  ASSERT_NE(outOfRange, nullptr);
  // An index outside the range still draws every dot, here three, and leaves all of them
  // un-highlighted.
  const QList<QQuickItem*> three = dotsOf(outOfRange);
  ASSERT_EQ(three.size(), 3);
  for (QQuickItem* dot : three) EXPECT_NE(window.pixel(dot, QPointF(3, 3)), Theme::ink());
}

TEST(OnboardingFrameTest, CardAndFooterAreAtMost460AndCentred) {
  QmlWindow window(galleryFile("OnboardingGallery.qml"));
  ASSERT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
  window.grab("onboarding");
  ASSERT_EQ(window.root()->width(), 820);
  QQuickItem* card = window.item("onboardingCard");
  QQuickItem* button = window.item("footerButton");
  ASSERT_TRUE(card && button);
  EXPECT_EQ(card->width(), 460);
  // The card's horizontal centre must land at 410, half the 820 window width.
  EXPECT_DOUBLE_EQ(card->mapToScene(QPointF(card->width() / 2, 0)).x(), 410);
  EXPECT_EQ(button->width(), card->width());
  EXPECT_DOUBLE_EQ(button->mapToScene(QPointF(0, 0)).x(), card->mapToScene(QPointF(0, 0)).x());
  // Centred vertically too: the frame's margins above and below match.
  QQuickItem* frame = card->parentItem();
  const qreal top = frame->mapToScene(QPointF(0, 0)).y();
  // The bottom margin is the window height minus the frame's bottom edge in scene coordinates. It
  // must match the top margin within 1 px.
  const qreal bottom = window.root()->height() - frame->mapToScene(QPointF(0, frame->height())).y();
  EXPECT_NEAR(top, bottom, 1);
}

}  // namespace
}  // namespace tessal::app

/*
 * Checks the settings controls: choice rows, the value menu and the switch. A choice row reports
 * clicks but doesn't select itself. The value menu shows a selection even when it isn't one of its
 * items. The switch track turns ink when checked. The fixture adds `menuItems`, which reads the
 * menu's popup entries without opening it, so item properties can be checked directly.
 */
#include <gtest/gtest.h>

#include <QQuickWindow>

#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

class SettingsControlsTest : public testing::KitGalleryTest {
 protected:
  // The menu's items as the popup lists them (open or not).
  QList<QQuickItem*> menuItems(QQuickItem* menu) {
    // The popup comes from the control's `menu` property. With none, the list is empty. Otherwise
    // each of its `count` entries is fetched by `itemAt` through the meta-object system.
    QObject* popup = menu->property("menu").value<QObject*>();
    QList<QQuickItem*> items;
    if (!popup) return items;
    const int count = popup->property("count").toInt();
    for (int i = 0; i < count; ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(popup, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      items.append(entry);
    }
    return items;
  }
};

TEST_F(SettingsControlsTest, ChoiceRowLooksAndClicksNearItsRightEdge) {
  QQuickItem* selected = item("choiceSelected");
  QQuickItem* other = item("choiceOther");
  ASSERT_TRUE(selected && other);
  // The pixel 20 px in from the right edge shows the selected tint on the selected row and the
  // plain fill on the other.
  EXPECT_EQ(window_.pixel(selected, QPointF(selected->width() - 20, selected->height() / 2)),
            QColor(216, 221, 253));
  EXPECT_EQ(window_.pixel(other, QPointF(other->width() - 20, other->height() / 2)), QColor(240, 241, 245));
  EXPECT_TRUE(selected->findChild<QQuickItem*>("choiceDot")->isVisible());
  EXPECT_FALSE(other->findChild<QQuickItem*>("choiceDot")->isVisible());

  // A click 5 px from the right edge must still land on the row and raise the gallery's
  // `choiceClicks` to 1.
  window_.click(other, QPointF(other->width() - 5, other->height() / 2));
  EXPECT_EQ(window_.root()->property("choiceClicks").toInt(), 1);
  // The row never selects itself.
  EXPECT_FALSE(other->property("selected").toBool());
}

TEST_F(SettingsControlsTest, ValueMenuShowsAnOutsideSelectionAndRewritesTheCurrentOne) {
  QQuickItem* menu = item("valueMenu");
  ASSERT_TRUE(menu);
  QQuickItem* label = menu->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(label, nullptr);
  // "developer" is not one of the two items, yet the label shows it. No item carries a checkmark
  // because none matches.
  EXPECT_EQ(label->property("text").toString(), "developer");
  QList<QQuickItem*> items = menuItems(menu);
  ASSERT_EQ(items.size(), 2);
  for (QQuickItem* entry : items) EXPECT_EQ(entry->property("symbol").toString(), "");

  // Setting the selection to "simple" updates the label and moves the checkmark to the first item.
  // The list is fetched again so the updated entries are read.
  menu->setProperty("selection", "simple");
  EXPECT_EQ(label->property("text").toString(), "simple");
  items = menuItems(menu);
  EXPECT_EQ(items[0]->property("symbol").toString(), "checkmark");
  EXPECT_EQ(items[1]->property("symbol").toString(), "");

  // Emitting `triggered` on the first entry stands in for choosing it. The gallery records each
  // pick in `menuPicks`.
  QMetaObject::invokeMethod(items[0], "triggered");
  EXPECT_EQ(window_.root()->property("menuPicks").toStringList(), QStringList{"simple"});
}

TEST_F(SettingsControlsTest, CheckedSwitchTrackIsInk) {
  QQuickItem* toggle = item("switchOn");
  ASSERT_TRUE(toggle);
  QQuickItem* track = toggle->findChild<QQuickItem*>("switchTrack");
  ASSERT_NE(track, nullptr);
  // x = 8 at mid height lies inside the track and clear of the knob's side that a checked switch
  // takes.
  EXPECT_EQ(window_.pixel(track, QPointF(8, track->height() / 2)), QColor(26, 26, 32));
}

}  // namespace
}  // namespace tessal::app

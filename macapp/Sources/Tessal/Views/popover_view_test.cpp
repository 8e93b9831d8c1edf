#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

// The popover's frame, header and closing row over a stand-in of the app
// state; the tray controller sets the header's word and tone.
class PopoverViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = places_.root() / "Popover.qml";
    std::ofstream(file) << R"(import QtQuick
import Tessal.Kit
import Tessal.Views
PopoverView {
    app: QtObject {
        property string status: "unknown"
    }
}
)";
    window_ = std::make_unique<testing::QmlWindow>(QString::fromStdString(file.string()));
    ASSERT_TRUE(window_->errors().isEmpty()) << window_->errors().toStdString();
    root_ = window_->root();
    app_ = root_->property("app").value<QObject*>();
  }

  QString pillText() const { return window_->item("statusPill")->property("shownText").toString(); }

  testing::FakePlaces places_;
  std::unique_ptr<testing::QmlWindow> window_;
  QQuickItem* root_ = nullptr;
  QObject* app_ = nullptr;
};

TEST_F(PopoverViewTest, TheFrameHeaderAndClosingRow) {
  EXPECT_EQ(root_->width(), 340);
  EXPECT_EQ(pillText(), "STARTING");
  // The header's padding below it: none until signed in, then 14.
  auto gapUnderHeader = [&] {
    QQuickItem* header = window_->item("header");
    return window_->item("middleSection")->y() - header->y() - header->height();
  };
  window_->grab("PopoverStarting");
  EXPECT_EQ(gapUnderHeader(), 0);
  // The page is paper white, also under the header's pill.
  EXPECT_EQ(window_->pixel(root_, {2, 2}), QColor(Qt::white));

  app_->setProperty("status", "signedIn");
  root_->setProperty("statusWord", "Needs attention");
  root_->setProperty("pillTone", 3);  // PillTone.Danger
  EXPECT_EQ(pillText(), "NEEDS ATTENTION");
  window_->grab("PopoverNeedsAttention");  // lays the columns out again
  EXPECT_EQ(gapUnderHeader(), 14);
  // The window follows its content's new height.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->view().height() == qRound(root_->height()); }, 5000));
  window_->grab("PopoverNeedsAttention");

  QSignalSpy openWindow(root_, SIGNAL(openWindow()));
  QSignalSpy quit(root_, SIGNAL(quit()));
  QQuickItem* more = window_->item("moreButton");
  QQuickItem* quitButton = window_->item("quitButton");
  EXPECT_EQ(more->property("text").toString(), QString::fromUtf8("More…"));
  window_->click(more, {more->width() / 2, more->height() / 2});
  EXPECT_EQ(openWindow.count(), 1);
  EXPECT_EQ(quit.count(), 0);
  window_->click(quitButton, {quitButton->width() / 2, quitButton->height() / 2});
  EXPECT_EQ(quit.count(), 1);
  // Quit sits at the right edge of the row, 20 in from the popover's edge.
  EXPECT_EQ(quitButton->mapToItem(root_, {quitButton->width(), 0}).x(), 320);
}

}  // namespace
}  // namespace tessal::app

// The tray icon of the real binary on an X server with a tray host
// (trayer): the popover it opens, where, and how it closes.

#include <QDir>
#include <QRegularExpression>

#include "tests/support/app/app_process_test.h"

namespace tessal::app {
namespace {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centerX() const { return x + width / 2; }
};

class TrayTest : public testing::AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (IsSkipped()) return;
    // A tray along the top edge, as wide as its one icon, at the right.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display().name());
    trayer_.setProcessEnvironment(env);
    trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                             "--SetDockType", "true", "--expand", "true"});
    ASSERT_TRUE(trayer_.waitForStarted(10000)) << "trayer: " << trayer_.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display().windows("panel").isEmpty(); }, 30000));
  }
  void TearDown() override {
    AppProcessTest::TearDown();
    trayer_.kill();
    trayer_.waitForFinished(10000);
  }

  std::optional<Box> boxOf(const QString& window) {
    auto shell = display().geometry(window);
    if (!shell) return std::nullopt;
    auto value = [&](const char* name) {
      return QRegularExpression(QString("%1=(-?\\d+)").arg(name)).match(*shell).captured(1).toInt();
    };
    return Box{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  }
  QStringList popovers() { return display().windows("Tessal Popover"); }
  bool click(int x, int y, int button) {
    // No --sync: it waits for a motion that never comes when the pointer
    // is there already.
    return display().xdotool({"mousemove", QString::number(x), QString::number(y), "click",
                              QString::number(button)})
        .has_value();
  }
  void grabScreen(const QString& name) {
    QDir().mkpath(TESSAL_GRAB_DIR);
    const QImage screen = display().screen();
    ASSERT_FALSE(screen.isNull());
    // The top right corner, where the tray and the popover are.
    screen.copy(screen.width() - 420, 0, 420, 260).save(QStringLiteral(TESSAL_GRAB_DIR "/%1.png").arg(name));
  }

  QProcess trayer_;
};

// Signed out at launch: the popover opens by itself once, under the icon.
// Either button toggles it, a click elsewhere closes it, and it is the
// same window each time.
TEST_F(TrayTest, EitherButtonOpensThePopoverUnderTheIconAndAClickElsewhereClosesIt) {
  QProcess& app = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().size() == 1; }, 30000)) << outputOf(app);
  const QString popover = popovers()[0];
  grabScreen("TrayPopoverSignedOut");

  const auto panel = boxOf(display().windows("panel").value(0));
  ASSERT_TRUE(panel);
  ASSERT_TRUE(click(400, 600, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().isEmpty(); }, 10000));

  ASSERT_TRUE(click(panel->centerX(), panel->y + panel->height / 2, 3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().size() == 1; }, 10000)) << outputOf(app);
  EXPECT_EQ(popovers()[0], popover);  // reused, not made again
  const auto placed = boxOf(popover);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 340);
  // Right under the icon, which sits inside the panel.
  EXPECT_GT(placed->y, panel->y + panel->height / 2);
  EXPECT_LE(placed->y, panel->y + panel->height);
  // Centred on the icon unless the screen's edge is nearer.
  EXPECT_EQ(placed->x, std::min(panel->centerX() - 170, 1600 - 340));
  // The pointer off the icon for the picture; a move does not close it.
  ASSERT_TRUE(display().xdotool({"mousemove", "1000", "150"}));
  grabScreen("TrayPopoverOpenedByClick");

  // A click on the icon while it is open closes it; the next opens it again.
  ASSERT_TRUE(click(panel->centerX(), panel->y + panel->height / 2, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().isEmpty(); }, 10000));
  ASSERT_TRUE(click(panel->centerX(), panel->y + panel->height / 2, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().size() == 1; }, 10000)) << outputOf(app);
  EXPECT_EQ(windowCount(), 0);  // no main window came with it
}

// Without a tray host the app would be invisible after a login-item
// launch: once the tray has been looked for in vain, the window shows.
class NoTrayTest : public testing::AppProcessTest {};

TEST_F(NoTrayTest, TheWindowShowsOnceTheTrayWasLookedForInVain) {
  QProcess& app = launchRunningCopy({"--login-item"});
  syncWithRunningCopy();
  EXPECT_EQ(windowCount(), 0);
  ASSERT_TRUE(waitForWindow(60000)) << outputOf(app);
  EXPECT_TRUE(display().windows("Tessal Popover").isEmpty());
}

}  // namespace
}  // namespace tessal::app

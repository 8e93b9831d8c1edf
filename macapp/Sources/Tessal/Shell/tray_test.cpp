// The tray icon of the real binary on an X server with a tray host
// (trayer): the popover it opens, where, and how it closes.

#include <QDir>
#include <QRegularExpression>
#include <QUrlQuery>

#include "Design/theme.h"
#include "tests/support/app/app_process_test.h"
#include "tests/support/app/hosting_home.h"

namespace tessal::app {
namespace {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centerX() const { return x + width / 2; }
};

// Where a column of a picture has this colour, unbroken, for at least
// minLength rows: first row and length of each stretch.
std::vector<std::pair<int, int>> runsOf(const QImage& image, int x, QColor colour, int minLength) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  for (int y = 0; y <= image.height(); ++y) {
    const bool inside = y < image.height() && image.pixelColor(x, y).rgb() == colour.rgb();
    if (inside && start < 0) start = y;
    if (!inside && start >= 0) {
      if (y - start >= minLength) out.emplace_back(start, y - start);
      start = -1;
    }
  }
  return out;
}

// A tray host the test starts when it wants one.
class TrayHostTest : public testing::AppProcessTest {
 protected:
  // A tray along the top edge (or `edge`), as wide as its one icon, at the right.
  void startTrayer(const QString& edge = "top") {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display().name());
    trayer_.setProcessEnvironment(env);
    trayer_.start("trayer", {"--edge", edge, "--align", "right", "--widthtype", "request", "--height", "24",
                             "--SetDockType", "true", "--expand", "true"});
    ASSERT_TRUE(trayer_.waitForStarted(10000)) << "trayer: " << trayer_.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display().windows("panel").isEmpty(); }, 30000));
  }
  void TearDown() override {
    AppProcessTest::TearDown();
    if (trayer_.state() == QProcess::NotRunning) return;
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
  void grabScreen(const QString& name, int height = 260) {
    QDir().mkpath(TESSAL_GRAB_DIR);
    const QImage screen = display().screen();
    ASSERT_FALSE(screen.isNull());
    // The top right corner, where the tray and the popover are.
    screen.copy(screen.width() - 420, 0, 420, height).save(QStringLiteral(TESSAL_GRAB_DIR "/%1.png").arg(name));
  }
  // The one popover's box and what it shows now.
  std::optional<std::pair<Box, QImage>> popoverNow() {
    const QStringList open = popovers();
    if (open.size() != 1) return std::nullopt;
    const auto box = boxOf(open[0]);
    const QImage screen = display().screen();
    if (!box || screen.isNull()) return std::nullopt;
    return std::pair{*box, screen.copy(box->x, box->y, box->width, box->height)};
  }
  // Until the popover is open and shows what `shows` looks for (the
  // popover grows with its content, so it is looked at afresh each time).
  bool waitForPopoverShowing(const std::function<bool(const QImage&)>& shows, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          const auto now = popoverNow();
          return now && shows(now->second);
        },
        ms);
  }
  bool clickIcon(int button = 1) {
    const auto panel = boxOf(display().windows("panel").value(0));
    return panel && click(panel->centerX(), panel->y + panel->height / 2, button);
  }
  // The popover's "Sign in with the browser" (its one block filled in ink),
  // and the browser coming back through a second launch.
  void signInThroughThePopover(QProcess& app) {
    std::vector<std::pair<int, int>> button;
    constexpr int kInsideButtons = 40;  // off the centred label
    ASSERT_TRUE(waitForPopoverShowing([&](const QImage& shown) {
      button = runsOf(shown, kInsideButtons, Theme::ink(), 20);
      return button.size() == 1;
    }));
    const Box popover = popoverNow()->first;
    ASSERT_TRUE(click(popover.x + kInsideButtons, popover.y + button[0].first + button[0].second / 2, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !openedPages().empty(); }, 30000)) << outputOf(app);
    const QUrlQuery query(QUrl(QString::fromStdString(openedPages()[0])));
    QProcess& callback =
        launch({"tessal://auth/callback?code=the-code&state=" + query.queryItemValue("state", QUrl::FullyEncoded)});
    ASSERT_EQ(exitOf(callback), 0) << outputOf(callback);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("POST /devices").empty(); }, 30000)) << outputOf(app);
  }

  QProcess trayer_;
};

class TrayTest : public TrayHostTest {
 protected:
  void SetUp() override {
    TrayHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(startTrayer());
  }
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

// Signed in from the popover's own button, with the helper not allowed yet
// and the cloud refusing another device: the popover says what stops the
// set-up, in cards under the checkpoints.
TEST_F(TrayTest, ASignInFromThePopoverShowsWhatStopsTheSetUp) {
  std::filesystem::remove_all(helperRoot_);  // no registration: not enabled
  cloud_->call("POST", "/rest-reply",
               {{"method", "POST"}, {"path", "/devices"}, {"status", 403},
                {"body", R"({"message":"Device limit reached."})"}});
  QProcess& app = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().size() == 1; }, 30000)) << outputOf(app);

  ASSERT_NO_FATAL_FAILURE(signInThroughThePopover(app));

  // The helper's card and the refusal's, each tinted from edge to edge.
  if (popovers().isEmpty()) {
    ASSERT_TRUE(clickIcon());
  }
  constexpr int kInsideCards = 26;  // in the cards' padding
  EXPECT_TRUE(waitForPopoverShowing(
      [&](const QImage& shown) { return runsOf(shown, kInsideCards, Theme::mist(), 40).size() == 2; }))
      << outputOf(app);
  ASSERT_TRUE(display().xdotool({"mousemove", "400", "900"}));
  grabScreen("TrayPopoverSettingUp", 700);
}

// A tray along the bottom edge: the popover opens above the icon, and as it
// grows with the set-up's checkpoints after the sign-in it is placed again,
// still above the icon and on the screen.
TEST_F(TrayHostTest, APopoverAboveABottomTrayStaysAboveTheIconAsItGrows) {
  ASSERT_NO_FATAL_FAILURE(startTrayer("bottom"));
  QProcess& app = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().size() == 1; }, 30000)) << outputOf(app);
  const auto panel = boxOf(display().windows("panel").value(0));
  ASSERT_TRUE(panel);
  const int screenHeight = display().screen().height();
  auto staysAboveTheIcon = [&](const Box& box) {
    return box.y >= 0 && box.y + box.height <= panel->y + panel->height / 2 && box.y + box.height <= screenHeight;
  };
  const auto signedOut = popoverNow();
  ASSERT_TRUE(signedOut);
  EXPECT_TRUE(staysAboveTheIcon(signedOut->first)) << signedOut->first.y << "+" << signedOut->first.height;

  ASSERT_NO_FATAL_FAILURE(signInThroughThePopover(app));
  if (popovers().isEmpty()) {
    ASSERT_TRUE(clickIcon());
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto now = popoverNow();
        return now && now->first.height > signedOut->first.height;
      },
      60000))
      << outputOf(app);
  // Its size and its place change in two steps: the place is awaited.
  Box grown;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const auto now = popoverNow();
        if (now) grown = now->first;
        return now && staysAboveTheIcon(grown);
      },
      10000))
      << grown.y << "+" << grown.height << " over a panel at " << panel->y;
}

// A set-up computer whose cloud lists six apps: the popover shows one row
// with a letter tile for each, and this month's traffic under them.
TEST_F(TrayTest, SetUpThePopoverShowsTheAppsAndThisMonthsTraffic) {
  testing::storeSetUpComputer(places_);
  testing::answerSixApps(*cloud_);
  QProcess& app = launchRunningCopy({"--login-item"});
  // The allowance is asked for last of what the popover shows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::ranges::count(requests(), "GET /billing/usage") > 0; }, 60000))
      << outputOf(app);
  if (popovers().isEmpty()) {
    ASSERT_TRUE(clickIcon());
  }
  // Tiles: cool grey squares inset in their rows (a greyed-out button is
  // as grey but reaches the edge); the traffic bar's track: 8 rows.
  constexpr int kInsideTiles = 31, kLeftOfTiles = 24, kOffTheFill = 170;
  auto tiles = [&](const QImage& shown) {
    auto found = runsOf(shown, kInsideTiles, Theme::coolGrey(), 16);
    std::erase_if(found, [&](const auto& run) {
      return shown.pixelColor(kLeftOfTiles, run.first + run.second / 2).rgb() != Theme::paper().rgb();
    });
    return found;
  };
  auto bars = [&](const QImage& shown) { return runsOf(shown, kOffTheFill, Theme::coolGrey(), 8); };
  EXPECT_TRUE(waitForPopoverShowing([&](const QImage& shown) {
    return tiles(shown).size() == 6 && bars(shown).size() == 1 && bars(shown)[0].second == 8;
  })) << outputOf(app);
  ASSERT_TRUE(display().xdotool({"mousemove", "400", "1100"}));
  grabScreen("TrayPopoverAppsAndTraffic", 1000);
}

// Without a tray host (GNOME without its AppIndicator extension) the
// window is the app's one surface.
class NoTrayTest : public TrayHostTest {};

// A set-up computer opens no popover by itself: after a login-item launch
// the window shows once the tray has been looked for in vain.
TEST_F(NoTrayTest, TheWindowShowsOnceTheTrayWasLookedForInVain) {
  testing::storeSetUpComputer(places_);
  QProcess& app = launchRunningCopy({"--login-item"});
  syncWithRunningCopy();
  // Titled after its page once the stored session is read.
  auto shown = [&] { return display().windows("Tessal").size() + display().windows("Overview").size(); };
  EXPECT_EQ(shown(), 0u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown() == 1; }, 60000)) << outputOf(app);
  EXPECT_TRUE(display().windows("Tessal Popover").isEmpty());
}

// Signed out, the popover with its sign-in would open: the window does
// instead. After the tray was looked for in vain, closing the window only
// minimises it (hiding it would leave nothing on screen). A tray host that
// appears later gets the icon, and from then on closing hides the window.
TEST_F(NoTrayTest, ClosingKeepsTheWindowUntilATrayHostTakesTheIcon) {
  QProcess& app = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(waitForWindow(30000)) << outputOf(app);
  EXPECT_TRUE(display().windows("Tessal Popover").isEmpty());
  QByteArray said;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        said += app.readAllStandardError();
        return said.contains("no system tray on this desktop");
      },
      60000))
      << said.toStdString();

  const QString window = display().windows("Tessal").value(0);
  ASSERT_TRUE(display().pressKey(window, "ctrl+w"));
  syncWithRunningCopy();  // the key came first
  EXPECT_EQ(windowCount(), 1) << outputOf(app);

  ASSERT_NO_FATAL_FAILURE(startTrayer());
  // The icon is in the tray once a click on it opens the popover.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (popovers().size() == 1) return true;
        (void)clickIcon();
        return QTest::qWaitFor([&] { return popovers().size() == 1; }, 1000);
      },
      60000))
      << outputOf(app);
  ASSERT_TRUE(display().xdotool({"mousemove", "400", "900"}));
  grabScreen("TrayIconBackAfterNoTray", 700);
  ASSERT_TRUE(click(400, 900, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popovers().isEmpty(); }, 10000));

  ASSERT_TRUE(display().pressKey(display().windows("Tessal").value(0), "ctrl+w"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return windowCount() == 0; }, 30000)) << outputOf(app);
}

}  // namespace
}  // namespace tessal::app

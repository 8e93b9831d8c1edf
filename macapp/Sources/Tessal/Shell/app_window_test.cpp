// The main window of the real binary as a person sees it: the set-up of a
// signed-out start, the simple home of an enrolled computer whose agent
// answers, the device page with a broken part and a settings page picked in the
// sidebar. Each view is grabbed as a PNG for a person to look at; the
// window's title, which follows the page, tells the test which one shows.

#include <QDir>
#include <QRegularExpression>
#include <chrono>

#include "Auth/session_store.h"
#include "Core/file_secret_store.h"
#include "Models/enrollment_store.h"
#include "Stack/user_key_pinner.h"
#include "AppState/app_state.h"
#include "tests/support/app/app_process_test.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/ssh_key.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The content's size at the first showing; the menu bar lies above it.
constexpr int kContentHeight = 640;
// Where the sidebar's rows lie in the content (their text's middle): the
// section header, then rows 32 high; the settings' header sits 14 lower.
constexpr int kRowX = 90;
constexpr int kFirstRowY = 48;
constexpr int kRowStep = 32;
constexpr int kSettingsGap = 34;

class AppWindowTest : public testing::AppProcessTest {
 protected:
  void TearDown() override {
    AppProcessTest::TearDown();
    // An agent a test left behind once its app was gone.
    std::istringstream pids(testsupport::runProgram({"pgrep", "-f", home_.string() + "/"}, dir_.path()).out);
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  }

  // Set up and signed in: "device-0" is the fake cloud's own device, and
  // the account's key is pinned for the agent.
  void storeSessionAndEnrolment() {
    ASSERT_TRUE(UserKeyPinner::pin(places_, testing::makeSshKey(dir_.path(), "ed25519").line));
    FileSecretStore secrets(places_.keychainsFolder());
    SessionStore(secrets).save({"access-1", "refresh-1", std::chrono::system_clock::now() + 3600s, {"user-1", std::nullopt}});
    EnrollmentStore(places_, secrets).save(testing::enrolledAsDevice0());
  }

  // The one window, once it carries this title.
  QString windowTitled(const QString& title) {
    QString found;
    (void)QTest::qWaitFor(
        [&] {
          found = display().windows(title).value(0);
          return !found.isEmpty();
        },
        30000);
    return found;
  }

  // Clicks the sidebar's row `index`, counted over both sections ("Your
  // computer" rows first), in the content below the menu bar.
  bool clickRow(const QString& window, int index, bool settingsRow) {
    const auto geometry = display().geometry(window);
    if (!geometry) return false;
    const int height = QRegularExpression("HEIGHT=(\\d+)").match(*geometry).captured(1).toInt();
    const int y = (height - kContentHeight) + kFirstRowY + index * kRowStep + (settingsRow ? kSettingsGap : 0);
    return display().xdotool({"mousemove", "--window", window, QString::number(kRowX), QString::number(y), "click", "1"})
        .has_value();
  }

  void grab(const QString& window, const QString& name) {
    // The pointer out of the picture, past the window's corner.
    ASSERT_TRUE(display().xdotool({"mousemove", "1590", "1190"}));
    const QImage screen = settledScreen();
    ASSERT_FALSE(screen.isNull());
    const auto geometry = display().geometry(window);
    ASSERT_TRUE(geometry);
    auto field = [&](const char* key) {
      return QRegularExpression(QString(key) + "=(-?\\d+)").match(*geometry).captured(1).toInt();
    };
    QDir().mkpath(TESSAL_GRAB_DIR);
    ASSERT_TRUE(screen.copy(field("X"), field("Y"), field("WIDTH"), field("HEIGHT"))
                    .save(QStringLiteral(TESSAL_GRAB_DIR "/app-window-") + name + ".png"));
  }

  bool agentAnswers() {
    auto socket = places_.agentDataFolder() / "agent-v2.sock";
    auto r = testsupport::runProgram(
        {"curl", "-sf", "--max-time", "5", "--unix-socket", socket.string(), "http://agent/v1/admin/instances"},
        dir_.path());
    return r.status == 0 && r.out.starts_with("[");
  }
};

TEST_F(AppWindowTest, ASignedOutStartShowsTheSetUpAndAnAdvancedDeviceFollowsItsSidebar) {
  QProcess& signedOut = launchRunningCopy({});
  const QString setUp = windowTitled("Tessal");
  ASSERT_FALSE(setUp.isEmpty()) << outputOf(signedOut);
  grab(setUp, "onboarding");
  ::kill(signedOut.processId(), SIGTERM);
  ASSERT_EQ(exitOf(signedOut), 0) << outputOf(signedOut);

  // Signed in and enrolled, in advanced mode, with an engine that never
  // answers: the device page with its broken parts.
  ASSERT_NO_FATAL_FAILURE(storeSessionAndEnrolment());
  {
    SettingsFile preferences(places_.preferencesFile());
    ASSERT_TRUE(preferences.set(AppState::kUiModeOverrideKey, std::string("advanced")));
  }
  QProcess& app = launchRunningCopy({}, QString::fromStdString(testing::bundleWithSilentEngine(dir_.path(), TESSAL_APP_BIN).string()));
  const QString window = windowTitled("Overview");
  ASSERT_FALSE(window.isEmpty()) << outputOf(app);
  grab(window, "device-broken");

  // The sidebar of advanced mode: Overview, Apps & Addresses, System
  // Services, then the settings from General; the title follows the click.
  const struct {
    int row;
    bool settings;
    const char* title;
  } clicks[] = {{1, false, "Apps & Addresses"}, {4, true, "Hosting"}, {3, true, "General"}};
  for (const auto& click : clicks) {
    ASSERT_TRUE(clickRow(window, click.row, click.settings));
    EXPECT_FALSE(windowTitled(click.title).isEmpty()) << click.title;
    if (QString(click.title) == "Hosting") grab(window, "settings-hosting");
  }
  // The menu's "Settings…" (Ctrl+,) opens Settings › General from any page.
  ASSERT_TRUE(clickRow(window, 1, false));
  ASSERT_FALSE(windowTitled("Apps & Addresses").isEmpty());
  ASSERT_TRUE(display().xdotool({"key", "--clearmodifiers", "ctrl+comma"}));
  EXPECT_FALSE(windowTitled("General").isEmpty()) << "Settings\u2026 shows the settings";
  // The Edit menu's keys reach the page once: the app is still there to
  // follow the next click.
  ASSERT_TRUE(display().xdotool({"key", "--clearmodifiers", "ctrl+a"}));
  ASSERT_TRUE(clickRow(window, 1, false));
  EXPECT_FALSE(windowTitled("Apps & Addresses").isEmpty()) << "Ctrl+A ended the app: " << outputOf(app);
  EXPECT_EQ(windowCount(), 0);  // no window is left titled "Tessal"
}

// The real agent and VM runner from the build's bundle, as the sign-in road
// brings them up: the simple home once the agent answers.
TEST_F(AppWindowTest, AnEnrolledComputerOpensOnTheSimpleHomeOnceItsAgentAnswers) {
  ASSERT_NO_FATAL_FAILURE(storeSessionAndEnrolment());
  QProcess& app = launchRunningCopy({});
  const QString window = windowTitled("Overview");
  ASSERT_FALSE(window.isEmpty()) << outputOf(app);
  ASSERT_TRUE(QTest::qWaitFor([&] { return agentAnswers(); }, 120000))
      << testsupport::readText(places_.appFolder() / "agent.log") << testsupport::readText(places_.appFolder() / "vm.log");
  grab(window, "easy-home");
  EXPECT_EQ(display().windows("Overview").size(), 1);
}

}  // namespace
}  // namespace tessal::app

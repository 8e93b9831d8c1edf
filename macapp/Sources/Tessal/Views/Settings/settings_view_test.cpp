#include <gtest/gtest.h>

#include <QColor>
#include <QProcess>
#include <filesystem>
#include <fstream>

#include "Config/bundle_version.h"
#include "Models/app_updater.h"
#include "Platform/launch_at_login.h"
#include "Stack/power_assertion_manager.h"
#include "shell_actions.h"
#include "tests/support/app/byte_units.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/view_harness.h"

// Readable failures.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ViewHarness;

using testing::GiB;

// A machine of 8 cores and 16 GB, whatever this one has.
void fixFacts(ViewHarness& h) {
  h.f.facts.root = h.f.places.root() / "no-facts";
  h.f.facts.onlineProcessors = [] { return 8; };
  h.f.facts.memoryBytes = [] { return std::optional<uint64_t>(16 * GiB); };
}

// The settings view showing `page`, at the detail column's size.
void showPage(ViewHarness& h, const char* page) {
  h.show("SettingsView", {560, 860});
  h.window().root()->setProperty("page", QString::fromLatin1(page));
}

bool checked(ViewHarness& h, const char* name) { return h.find(name)->property("checked").toBool(); }
bool enabled(ViewHarness& h, const char* name) { return h.find(name)->isEnabled(); }
// The button a loader shows: a primary one is filled, a secondary one only
// outlined.
bool filled(ViewHarness& h, const char* loader) {
  auto* button = h.find(loader)->property("item").value<QObject*>();
  return button->property("fillColor").value<QColor>().alpha() > 0;
}

// The view over a state that has the shell's actions: a real updater that
// is never started (its feed is loopback port 9), the login item in the
// test's home folder, and a recorded quit.
class SettingsViewTest : public ::testing::Test {
 protected:
  void SetUp() override { fixFacts(h_); }
  void TearDown() override {
    if (h_.f.state) h_.app().setShellActions(nullptr);
  }
  AppState& start() {
    AppState& app = h_.start();
    app.setShellActions(&shell_);
    return app;
  }
  void show(const char* page) {
    if (!h_.f.state) start();
    showPage(h_, page);
  }
  fs::path autostart() { return h_.f.places.places().home() / ".config/autostart"; }

  ViewHarness h_;
  AppUpdater updater_{{QUrl("http://127.0.0.1:9/feed.json"), "1.0", "10", h_.f.defaults, h_.f.scheduler,
                       h_.f.transport, h_.f.opener}};
  int quits_ = 0;
  ShellActions shell_{updater_, LaunchAtLogin(h_.f.places.places(), "/opt/Tessal.app/Contents/MacOS/Tessal"),
                      [this] { ++quits_; }};
};

TEST(SettingsHostingTest, StorageRowAndTheSizesItGrowsTo) {
  const QString footer = "Space your hosted apps may use. If it fills up, installs start failing.";
  const struct {
    const char* name;
    std::optional<int64_t> fileCapacity;
    int configuredGiB;
    QStringList texts;
    QStringList sizes;
  } rows[] = {
      {"no figures: the configured size", {}, 32, {"Storage", "[Expand storage]", "Used", "32 GB", footer},
       {"64 GB", "128 GB", "256 GB"}},
      {"a 64 GiB disk", 64 * GiB, 64, {"Storage", "[Expand storage]", "Used", "64 GB capacity", footer},
       {"128 GB", "256 GB"}},
      {"at the largest", 256 * GiB, 256, {"Storage", "[Expand storage](off)", "Used", "256 GB capacity", footer}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ViewHarness h;
    fixFacts(h);
    h.start();
    h.f.vm->diskCapacity = r.fileCapacity;
    h.f.vm->diskGiB = r.configuredGiB;
    showPage(h, "hosting");
    EXPECT_EQ(h.textsOf("storageSection"), r.texts);
    EXPECT_EQ(h.find("storageMeter")->findChild<QQuickItem*>("meterFill")->width(), 0) << "no fill without samples";
    EXPECT_EQ(h.find("storageExpandMenu")->property("help").toString(),
              "Grow the hosting storage. The hosting engine briefly restarts to apply it.");
    if (r.sizes.isEmpty()) continue;
    h.press("storageExpandMenu");
    QStringList shown;
    for (int n : VMManager::diskGiBOptions) {
      if (QQuickItem* item = h.find("expandTo" + QString::number(n)); item && item->isVisible()) {
        shown << item->property("text").toString();
      }
    }
    EXPECT_EQ(shown, r.sizes);
    h.grab("SettingsHostingExpandMenu");
    h.press("expandTo" + r.sizes.back().chopped(3));
    EXPECT_EQ(h.f.vm->requestedDiskGiB, std::vector<int>{r.sizes.back().chopped(3).toInt()});
  }
}

TEST_F(SettingsViewTest, EngineChoicesAreStoredAndWaitForTheNextStart) {
  AppState& app = start();
  app.setActAsDevice(true);
  h_.f.vm->start();  // with the stored 2 processors and 4 GB
  h_.f.vm->report({VMManager::State::running, {}});
  show("hosting");
  const QString host = "This computer has 8 cores and 16 GB. Two cores and half the memory stay with the system.";
  EXPECT_EQ(h_.textsOf("resourcesSection"), (QStringList{"Resources", "Processor cores", "[2]", "Memory", "[4 GB]", host}));
  EXPECT_EQ(h_.textsOf("restartSection")[1], "Restart everything");
  EXPECT_FALSE(filled(h_, "restartButton"));
  EXPECT_EQ(h_.find("cpuMenu")->property("options").toList(), (QVariantList{2, 4, 6}));

  QMetaObject::invokeMethod(h_.find("cpuMenu"), "picked", Q_ARG(QVariant, 4));
  EXPECT_EQ(h_.f.vm->cpus, 4) << "stored for the next start";
  EXPECT_EQ(h_.textsOf("resourcesSection"),
            (QStringList{"Resources", "Processor cores", "[4]", "Memory", "[4 GB]",
                         host + " The new values apply after a restart."}));
  EXPECT_EQ(h_.textsOf("restartSection").mid(1, 2), (QStringList{"Restart to apply the new values", "[Restart]"}));
  EXPECT_TRUE(filled(h_, "restartButton")) << "the primary look";
  h_.grab("SettingsHostingPendingRestart");

  // Back to the running values: nothing waits.
  QMetaObject::invokeMethod(h_.find("cpuMenu"), "picked", Q_ARG(QVariant, 2));
  EXPECT_EQ(h_.textsOf("restartSection")[1], "Restart everything");
  QMetaObject::invokeMethod(h_.find("memoryMenu"), "picked", Q_ARG(QVariant, 8192));
  EXPECT_EQ(h_.f.vm->memoryMB, 8192);
  EXPECT_EQ(h_.textsOf("restartSection")[1], "Restart to apply the new values");

  // The restart button runs the restart; the runner's next start takes the
  // new values and the mark clears.
  h_.press("restartButton");
  EXPECT_TRUE(app.isRestartingHosting());
  EXPECT_EQ(h_.textsOf("restartSection")[2], "[Restarting\u2026](off)");
  ASSERT_TRUE(h_.settle([&] { return !app.isRestartingHosting(); }));
  EXPECT_EQ(h_.f.vm->calls, (std::vector<std::string>{"start", "stop", "start"}));
  h_.f.vm->report({VMManager::State::starting, {}});
  h_.f.vm->report({VMManager::State::running, {}});
  EXPECT_EQ(h_.textsOf("restartSection").mid(1, 2), (QStringList{"Restart everything", "[Restart]"}));
  EXPECT_EQ(h_.textsOf("resourcesSection").back(), host);
}

TEST(SettingsHostingTest, RestartButtonFollowsTheDeviceAndARunningRestart) {
  const struct {
    const char* name;
    bool device, restarting;
    const char* button;
  } rows[] = {
      {"a device", true, false, "[Restart]"},
      {"while a restart runs", true, true, "[Restarting\u2026](off)"},
      {"not a device", false, false, "[Restart](off)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ViewHarness h;
    fixFacts(h);
    AppState& app = h.start();
    app.setActAsDevice(r.device);
    app.setIsRestartingHosting(r.restarting);
    showPage(h, "hosting");
    EXPECT_EQ(h.textsOf("restartSection").mid(1, 2), (QStringList{"Restart everything", r.button}));
  }
}

TEST(SettingsHostingTest, KeepAwakeSwitchesStoreAndReevaluateOnlyOnAChange) {
  ViewHarness h;
  fixFacts(h);
  const std::string awake = PowerAssertionManager::keepAwakeKey;
  const std::string onAC = PowerAssertionManager::onlyOnACKey;
  ASSERT_TRUE(h.f.defaults.set(awake, false));
  ASSERT_TRUE(h.f.defaults.set(onAC, false));
  AppState& app = h.start();
  app.setActAsDevice(true);  // evaluated with keep-awake off: no hold
  // Turned on behind the state's back: only a new evaluation would hold.
  ASSERT_TRUE(h.f.defaults.set(awake, true));
  h.f.defaults.writes.clear();
  showPage(h, "hosting");
  EXPECT_EQ(h.textsOf("powerSection"),
            (QStringList{"Power", "Keep this computer awake while hosting", "[Keep this computer awake while hosting]",
                         "Only when plugged in", "[Only when plugged in]",
                         "Stops the computer falling asleep while it hosts. Idle sleep only. Closing a laptop lid "
                         "still sleeps it unless an external display is connected."}));
  EXPECT_TRUE(checked(h, "keepAwakeSwitch"));
  EXPECT_FALSE(checked(h, "onlyOnACSwitch"));
  ASSERT_TRUE(h.settle([] { return true; }, 0ms));
  EXPECT_EQ(h.f.inhibitor->taken(), 0) << "showing the page evaluates nothing";

  h.press("keepAwakeSwitch");
  EXPECT_FALSE(checked(h, "keepAwakeSwitch"));
  EXPECT_FALSE(enabled(h, "onlyOnACSwitch"));
  EXPECT_FALSE(checked(h, "onlyOnACSwitch")) << "keeps its own value";
  h.grab("SettingsHostingKeepAwakeOff");

  h.press("keepAwakeSwitch");
  EXPECT_TRUE(enabled(h, "onlyOnACSwitch"));
  ASSERT_TRUE(h.settle([&] { return h.f.inhibitor->holds().size() == 1; }, 0ms)) << "re-evaluated after the change";
  h.press("onlyOnACSwitch");
  EXPECT_TRUE(checked(h, "onlyOnACSwitch"));
  EXPECT_EQ(h.f.defaults.writes, (std::vector<std::string>{awake + "=false", awake + "=true", onAC + "=true"}));
}

TEST(SettingsAccountTest, WhoIsSignedInAndWhenThisComputerCanLeave) {
  const QString leave = "Sign out and remove this computer\u2026";
  const struct {
    const char* name;
    std::optional<Session> session;
    bool enrolled, enrolling;
    QStringList account;
    QString button;
  } rows[] = {
      {"signed out", {}, false, false, {"Account", "[Open dashboard]", "Signed in as", "Not signed in"}, "[" + leave + "](off)"},
      {"a session without an e-mail", Session{"a", "r", {}, {"user-1", std::nullopt}}, false, false,
       {"Account", "[Open dashboard]", "Signed in as", "Not signed in"}, "[" + leave + "](off)"},
      {"enrolled", Session{"a", "r", {}, {"user-1", "user@cloud.localhost"}}, true, false,
       {"Account", "[Open dashboard]", "Signed in as", "user@cloud.localhost", "This device", "<b>desk</b>"},
       "[" + leave + "]"},
      {"while an enrolment runs", Session{"a", "r", {}, {"user-1", "user@cloud.localhost"}}, true, true,
       {"Account", "[Open dashboard]", "Signed in as", "user@cloud.localhost", "This device", "<b>desk</b>"},
       "[" + leave + "](off)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ViewHarness h;
    AppState& app = h.start();
    app.setSession(r.session);
    if (r.enrolled) app.setEnrollment(MacEnrollment{"device-1", "<b>desk</b>", "", "10.137.0.7", "", "127.0.0.1", 51820});
    app.setEnrolling(r.enrolling);
    showPage(h, "account");
    EXPECT_EQ(h.textsOf("accountSection"), r.account);
    EXPECT_EQ(h.textsOf("signOutSection"),
              (QStringList{"Sign out", r.button,
                           "Removes this computer from your account, uninstalls its apps, releases its web addresses "
                           "and deletes its data. You see the full list before anything happens. To stop hosting for "
                           "a while, use Pause instead."}));
    if (r.enrolled && !r.enrolling) h.grab("SettingsAccount");
  }
}

TEST(SettingsAccountTest, DashboardOpensItselfAndLeavingAsksForTheRemovalSheet) {
  ViewHarness h;
  AppConfig config = AppConfig::shared();
  config.dashboardURL = QUrl("https://dashboard.localhost/console");
  AppState& app = h.start(config);
  app.setEnrollment(MacEnrollment{"device-1", "desk", "", "10.137.0.7", "", "127.0.0.1", 51820});
  showPage(h, "account");

  h.press("openDashboardButton");
  ASSERT_EQ(h.f.opener.opened.size(), 1u);
  EXPECT_EQ(h.f.opener.opened[0], QUrl("https://dashboard.localhost/console")) << "the dashboard itself, no page";

  h.press("leaveAccountButton");
  EXPECT_EQ(app.removalRequest(), (RemovalRequest{AccountRemoval::Mode::leaveAccount, false}));
}

TEST_F(SettingsViewTest, UpdatesPageShowsTheVersionAndTheUpdatersSettings) {
  show("updates");
  EXPECT_EQ(h_.textsOf("versionSection"),
            (QStringList{"Version", "[Check for Updates\u2026](off)", "Installed",
                         bundleShortVersion() + " (" + bundleVersion() + ")"}));
  EXPECT_TRUE(checked(h_, "automaticChecksSwitch"));
  EXPECT_FALSE(checked(h_, "automaticInstallsSwitch"));
  EXPECT_TRUE(enabled(h_, "automaticInstallsSwitch"));
  h_.press("automaticInstallsSwitch");
  EXPECT_TRUE(updater_.automaticallyDownloadsUpdates());
  h_.grab("SettingsUpdates");

  h_.press("automaticChecksSwitch");
  EXPECT_FALSE(updater_.automaticallyChecksForUpdates());
  EXPECT_FALSE(enabled(h_, "automaticInstallsSwitch"));
  EXPECT_TRUE(checked(h_, "automaticInstallsSwitch")) << "keeps its value while disabled";
  h_.press("automaticChecksSwitch");
  EXPECT_TRUE(enabled(h_, "automaticInstallsSwitch"));
  EXPECT_TRUE(checked(h_, "automaticInstallsSwitch"));
}

TEST(SettingsGeneralTest, ModeChoiceFollowsTheOverrideAndNamesTheAccountsMode) {
  const struct {
    const char* name;
    UiMode account;
    std::optional<UiMode> override_;
    const char* follow;
    const char* selected;
  } rows[] = {
      {"no override, easy account", UiMode::easy, {}, "Currently Easy", "followAccountChoice"},
      {"no override, advanced account", UiMode::advanced, {}, "Currently Advanced", "followAccountChoice"},
      {"advanced account, easy override", UiMode::advanced, UiMode::easy, "Currently Advanced", "easyChoice"},
      {"easy account, advanced override", UiMode::easy, UiMode::advanced, "Currently Easy", "advancedChoice"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ViewHarness h;
    AppState& app = h.start();
    app.setAccountUiMode(r.account);
    app.setUiModeOverride(r.override_);
    showPage(h, "general");
    QStringList rowsShown;
    for (const char* row : {"followAccountChoice", "easyChoice", "advancedChoice"}) {
      QQuickItem* item = h.find(row);
      rowsShown << item->property("title").toString() + " / " + item->property("detail").toString();
      EXPECT_EQ(item->property("selected").toBool(), std::string(row) == r.selected) << row;
    }
    EXPECT_EQ(rowsShown, (QStringList{"Follow account / " + QString(r.follow), "Easy / Simplified, the essentials only",
                                      "Advanced / All details"}));
  }
}

TEST(SettingsGeneralTest, ChoosingAModeStoresTheOverrideAndFollowRemovesIt) {
  ViewHarness h;
  AppState& app = h.start();
  showPage(h, "general");
  h.f.defaults.writes.clear();
  h.press("easyChoice");
  EXPECT_EQ(app.uiModeOverride(), UiMode::easy);
  EXPECT_TRUE(h.find("easyChoice")->property("selected").toBool());
  h.press("followAccountChoice");
  EXPECT_EQ(app.uiModeOverride(), std::nullopt);
  EXPECT_TRUE(h.find("followAccountChoice")->property("selected").toBool());
  EXPECT_EQ(h.f.defaults.writes,
            (std::vector<std::string>{"tessal.uiModeOverride=easy", "-tessal.uiModeOverride"}));
}

TEST_F(SettingsViewTest, RefusedLoginItemShowsWhyAndTheRealState) {
  // Something where the autostart folder goes: the system refuses the entry
  // (a read-only folder would not stop root).
  fs::create_directories(autostart().parent_path());
  std::ofstream(autostart()) << "x";
  show("general");
  EXPECT_FALSE(checked(h_, "launchAtLoginSwitch"));

  h_.press("launchAtLoginSwitch");
  EXPECT_FALSE(checked(h_, "launchAtLoginSwitch")) << "back to the login item's real state";
  const QStringList startup = h_.textsOf("startupSection");
  ASSERT_GE(startup.size(), 3);
  EXPECT_EQ(startup[1], "Launch at login");
  EXPECT_TRUE(startup[2].startsWith("mkdir " + QString::fromStdString(autostart().string()) + ": ")) << startup[2].toStdString();
  h_.grab("SettingsGeneralLoginRefused");

  // The folder can be made now: the next change succeeds and clears the message.
  fs::remove(autostart());
  h_.press("launchAtLoginSwitch");
  EXPECT_TRUE(checked(h_, "launchAtLoginSwitch"));
  EXPECT_TRUE(fs::exists(autostart() / "tessal.desktop"));
  EXPECT_EQ(h_.textsOf("startupSection"),
            (QStringList{"Startup", "Launch at login", "[Launch at login]",
                         "Reopens Tessal after a reboot so hosting comes back on its own."}));
}

TEST_F(SettingsViewTest, WindowButtonsMinimizeToTheTrayAndQuit) {
  show("general");
  EXPECT_EQ(h_.textsOf("windowSection"),
            (QStringList{"Window", "[Minimize]", "[Quit Tessal]",
                         "Closing the window keeps Tessal and hosting running, in the tray where the desktop "
                         "has one. Quit stops everything."}));
  h_.grab("SettingsGeneral");
  h_.press("minimizeButton");
  EXPECT_EQ(h_.calls, std::vector<std::string>{"minimizeToMenuBar"});
  h_.press("quitButton");
  EXPECT_EQ(quits_, 1);
}

// The real exporter, checked with the zip tool; the second export fails
// (something where the Desktop folder goes) and takes "Saved to Desktop" away.
TEST(SettingsDiagnosticsTest, ExportShowsSavedUntilAnExportFails) {
  testing::ScopedEnv noDisplay("DISPLAY", nullptr), noWayland("WAYLAND_DISPLAY", nullptr),
      noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  ViewHarness h;
  h.start();
  showPage(h, "diagnostics");
  const QString footer =
      "Saves the app, agent and engine logs as a zip on your Desktop. Send it to us if something is not working.";
  EXPECT_EQ(h.textsOf("logsSection"), (QStringList{"Logs", "[Export logs]", footer}));

  auto exports = [&] {
    h.press("exportLogsButton");
    return h.settle([&] { return h.find("exportLogsButton")->isEnabled(); }, 0ms);
  };
  ASSERT_TRUE(exports());
  EXPECT_EQ(h.textsOf("logsSection"), (QStringList{"Logs", "[Export logs]", "Saved to Desktop", footer}));
  const fs::path desktop = h.f.places.places().desktopFolder();
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(desktop)) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].filename().string().starts_with("tessal-logs-"));
  QProcess unzip;
  unzip.start("unzip", {"-l", QString::fromStdString(archives[0].string())});
  ASSERT_TRUE(unzip.waitForFinished(10000));
  EXPECT_EQ(unzip.exitCode(), 0);
  EXPECT_TRUE(unzip.readAllStandardOutput().contains("summary.txt"));
  h.grab("SettingsDiagnosticsSaved");

  fs::remove_all(desktop);
  std::ofstream(desktop) << "x";
  ASSERT_TRUE(exports());
  EXPECT_EQ(h.textsOf("logsSection"), (QStringList{"Logs", "[Export logs]", footer}));
}

}  // namespace
}  // namespace tessal::app

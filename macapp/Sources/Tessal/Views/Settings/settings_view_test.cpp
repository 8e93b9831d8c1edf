#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Config/bundle_version.h"
#include "Models/app_updater.h"
#include "Platform/launch_at_login.h"
#include "Platform/KeepAwake/system_inhibitor.h"
#include "Stack/power_assertion_manager.h"
#include "AppState/shell_actions.h"
#include "tests/support/app/byte_units.h"
#include "tests/support/app/keep_awake_rig.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_engine.h"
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

// The power section's note where something can hold, `now` saying what does.
QString heldNote(const QString& now) {
  return "Stops the computer falling asleep while it hosts. " + now +
         " Idle sleep only. Closing a laptop lid still sleeps it unless an external display is connected.";
}

bool checked(ViewHarness& h, const char* name) { return h.find(name)->property("checked").toBool(); }
bool enabled(ViewHarness& h, const char* name) { return h.find(name)->isEnabled(); }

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

// The storage row is the disk of the engine's data root: unknown until the
// engine names it, then that filesystem's free space, filled as far as the
// filesystem really is full; no menu grows anything.
TEST(SettingsHostingTest, StorageIsTheDiskOfTheEnginesDataRoot) {
  ViewHarness h;
  fixFacts(h);
  testing::ScriptedEngine engine(h.f.places.root() / "engine.sock", "/srv/engine-data", 3'200'000'000);
  testing::useEngine(h.f, engine, {.total = 252'000'000'000, .available = 80'400'000'000, .used = 121'200'000'000});
  AppState& app = h.start();
  showPage(h, "hosting");
  const QString unknownNote =
      "The disk that holds the engine's data, known once the engine answers. If it fills up, installs start failing.";
  EXPECT_EQ(h.textsOf("storageSection"), (QStringList{"Storage", "Disk", "unknown", unknownNote}));
  EXPECT_EQ(h.find("storageMeter")->findChild<QQuickItem*>("meterFill")->width(), 0) << "no fill while unknown";
  EXPECT_EQ(h.find("storageExpandMenu"), nullptr);

  app.vmLoadObject()->start();  // as when the runner reports running
  ASSERT_TRUE(h.settle([&] { return h.textsOf("storageSection").contains("80 GB free of 252 GB"); }));
  EXPECT_EQ(h.textsOf("storageSection"),
            (QStringList{"Storage", "Disk", "80 GB free of 252 GB",
                         "The disk that holds the engine's data (/srv/engine-data). Docker's image layers, volumes and build cache take 3.2 GB of it. If it "
                         "fills up, installs start failing."}));
  const QQuickItem* meter = h.find("storageMeter");
  // In use against in use or free: root's 50.4 GB reserve counts as neither.
  EXPECT_NEAR(meter->findChild<QQuickItem*>("meterFill")->width() / meter->width(), 121.2 / 201.6, 0.01);
  h.grab("SettingsHostingStorage");

  engine.answering = false;
  ASSERT_TRUE(h.settle([&] { return h.textsOf("storageSection").contains("unknown"); }));
  EXPECT_EQ(h.find("storageMeter")->findChild<QQuickItem*>("meterFill")->width(), 0);
}

// No processor or memory choices: one line on how the apps share this
// computer, its memory by the same rule as everywhere (23.5 GiB reads 24).
TEST(SettingsHostingTest, ResourcesSayTheAppsShareThisComputer) {
  ViewHarness h;
  fixFacts(h);
  h.f.facts.memoryBytes = [] { return std::optional<uint64_t>(GiB * 47 / 2); };
  h.start();
  showPage(h, "hosting");
  ASSERT_TRUE(h.settle([&] { return h.textsOf("resourcesSection").size() == 2; }));
  EXPECT_EQ(h.textsOf("resourcesSection"),
            (QStringList{"Resources",
                         "Your apps run in this computer's Docker Engine and share its 8 cores and 24 GB of memory "
                         "with everything else on it; nothing is set aside for them."}));
  EXPECT_EQ(h.find("cpuMenu"), nullptr);
  EXPECT_EQ(h.find("memoryMenu"), nullptr);
}

// The restart says what it restarts here: not the engine, not the apps.
TEST(SettingsHostingTest, RestartButtonFollowsTheDeviceAndARunningRestart) {
  const QString footer =
      "Restarts the agent, the connection to the engine, web access and the network tunnel. Your apps keep running "
      "in the engine, but their addresses are unreachable for a short while. Nothing is deleted.";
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
    EXPECT_EQ(h.textsOf("restartSection"), (QStringList{"Restart", "Restart the hosting services", r.button, footer}));
  }
}

// The button runs the restart: the agent and the runner go down and come
// back; nothing asks the engine to stop its containers.
TEST_F(SettingsViewTest, RestartRunsTheHostingServicesAgain) {
  AppState& app = start();
  app.setActAsDevice(true);
  show("hosting");
  h_.press("restartButton");
  EXPECT_TRUE(app.isRestartingHosting());
  EXPECT_EQ(h_.textsOf("restartSection")[2], "[Restarting\u2026](off)");
  ASSERT_TRUE(h_.settle([&] { return !app.isRestartingHosting(); }));
  EXPECT_EQ(h_.f.vm->calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(h_.f.agent->calls, (std::vector<std::string>{"stop"}));  // its start needs an enrolment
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
                         heldNote("Nothing holds it awake now.")}));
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
  EXPECT_EQ(h.textsOf("powerSection").last(), heldNote("Held awake now by the recorder."));
  h.press("onlyOnACSwitch");
  EXPECT_TRUE(checked(h, "onlyOnACSwitch"));
  EXPECT_EQ(h.f.defaults.writes, (std::vector<std::string>{awake + "=false", awake + "=true", onAC + "=true"}));
}

// Without a sleep manager nothing can keep the computer awake: the switches
// read off, can't be turned on, and the footer says why.
TEST(SettingsHostingTest, WithoutASleepManagerKeepAwakeSaysItCannotWork) {
  ViewHarness h;
  fixFacts(h);
  h.f.inhibitorKeepsAwake = false;
  ASSERT_TRUE(h.f.defaults.set(PowerAssertionManager::keepAwakeKey, true));
  h.start();
  showPage(h, "hosting");
  EXPECT_FALSE(checked(h, "keepAwakeSwitch")) << "never reads on when nothing holds";
  EXPECT_FALSE(enabled(h, "keepAwakeSwitch"));
  EXPECT_FALSE(enabled(h, "onlyOnACSwitch"));
  EXPECT_FALSE(checked(h, "onlyOnACSwitch")) << "never on beside a keep-awake that can't be on";
  EXPECT_EQ(h.textsOf("powerSection").last(),
            "Tessal can't keep this computer awake: neither the desktop nor a login manager (systemd-logind) answers "
            "here. The system's own power settings decide when it sleeps. To keep it awake while it hosts, turn off "
            "automatic suspend in the desktop's power settings.");
  h.grab("SettingsHostingNoSleepManager");
}

// What logind does when asked: it is missing, it holds (the rig's
// stand-in), or it refuses; its settings suspend the computer when idle
// (in /etc/systemd/logind.conf, or in a drop-in of the system's own),
// except where it refuses with idleness left to its default, ignore.
enum class Logind { absent, holds, refuses, refusesSystemsIdle, refusesIgnoringIdle };

// A systemd-inhibit that logind refuses, as a policy that denies the lock.
std::filesystem::path refusingLogind() {
  static testsupport::TempDir dir;
  const auto program = dir.path() / "systemd-inhibit";
  testing::writeExecutable(program, "#!/bin/sh\necho 'Failed to inhibit: Access denied' >&2\nexit 1\n");
  return program;
}

// Where logind's settings live: with IdleAction=suspend in /etc, or in a
// drop-in of the system's own, or with nothing.
std::filesystem::path logindSettings(Logind logind) {
  static testsupport::TempDir suspending, systems, ignoring;
  if (logind == Logind::refusesIgnoringIdle) return ignoring.path();
  const bool system = logind == Logind::refusesSystemsIdle;
  const std::filesystem::path root = system ? systems.path() : suspending.path();
  const std::filesystem::path file =
      root / (system ? "usr/lib/systemd/logind.conf.d/50-idle.conf" : "etc/systemd/logind.conf");
  std::filesystem::create_directories(file.parent_path());
  testsupport::writeText(file, "[Login]\nIdleAction=suspend\n");
  return root;
}

// The machine's way of keeping awake on a bus of the test's own: the
// desktop's inhibitor (on `bus`, or on none) with logind as `logind` says.
std::function<std::unique_ptr<Inhibitor>()> machineInhibitor(testing::KeepAwakeRig& rig, std::optional<QString> bus,
                                                              Logind logind = Logind::holds) {
  return [&rig, bus, logind] {
    std::optional<std::filesystem::path> program;
    if (logind == Logind::holds) program = rig.logindStandin();
    if (logind == Logind::refuses || logind == Logind::refusesSystemsIdle || logind == Logind::refusesIgnoringIdle) {
      program = refusingLogind();
    }
    return systemInhibitor(bus ? rig.connect(*bus) : QDBusConnection("no-bus"), program, logindSettings(logind));
  };
}

// The page says what holds the computer awake, on the bus as it is, what
// may still sleep it when the desktop refused, and what refused when
// nothing holds; the switch turned off leaves nothing held anywhere.
TEST(SettingsHostingTest, KeepAwakeSaysWhatHoldsTheComputerAwake) {
  using Answer = testing::KeepAwakeRig::Answer;
  // The page names a step for each part that leaves the computer to its own
  // sleep; what refused, in the desktop's or logind's words, is for app.log.
  const QString desktopStep = "turn off automatic suspend in the desktop's power settings";
  const QString logindStep =
      "have an administrator change IdleAction=suspend in /etc/systemd/logind.conf to ignore, logind's default";
  const auto step = [](const QString& steps) { return "To keep it awake while it hosts, " + steps + "."; };
  const QString cantKeep = "Tessal can't keep this computer awake here (its log says why: ~/Library/Application "
                           "Support/tessalapp.macapp/app.log). The system's own power settings decide when it "
                           "sleeps. ";
  using enum Logind;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Answer>> up;
    bool realPortalWithoutInhibit, bus;
    Logind logind;
    QString note;  // while hosting
    const char* grab;
  } rows[] = {
      {"a desktop with a portal", {{"portal", Answer::grant}, {"gnome", Answer::grant}}, false, true, holds,
       heldNote("Held awake now by the desktop (portal) and logind."), "SettingsHostingHeldByPortalAndLogind"},
      {"a portal that refuses", {{"portal", Answer::refuse}}, false, true, holds,
       heldNote("Held awake now by logind only: the desktop's own automatic suspend may still put it to sleep.") + " " +
           step(desktopStep),
       "SettingsHostingHeldByLogindOnly"},
      // What logind's idle action does is logind's, not the desktop's.
      {"logind refuses, the portal holds", {{"portal", Answer::grant}}, false, true, refuses,
       heldNote("Held awake now by the desktop (portal) only: logind's own idle action may still put it to sleep.") +
           " " + step(logindStep),
       "SettingsHostingHeldByPortalOnly"},
      // An administrator's setting goes into /etc, not into the system's file.
      {"logind refuses, its idle action in the system's own drop-in", {{"portal", Answer::grant}}, false, true,
       refusesSystemsIdle,
       heldNote("Held awake now by the desktop (portal) only: logind's own idle action may still put it to sleep.") +
           " " +
           step("have an administrator add a file /etc/systemd/logind.conf.d/99-tessal-idle.conf with the lines "
                "[Login] and IdleAction=ignore (logind's default), which logind reads after the IdleAction=suspend "
                "of /usr/lib/systemd/logind.conf.d/50-idle.conf"),
       "SettingsHostingLogindSystemsIdleAction"},
      // Where logind ignores idleness, as it does by default, its lock is not missed.
      {"logind refuses where it ignores idleness", {{"portal", Answer::grant}}, false, true, refusesIgnoringIdle,
       heldNote("Held awake now by the desktop (portal)."), nullptr},
      {"a portal that fails in its Response, PowerManagement behind it",
       {{"portal", Answer::failInResponse}, {"pm", Answer::grant}}, false, true, holds,
       heldNote("Held awake now by the desktop (PowerManagement) and logind."), nullptr},
      {"no session bus", {}, false, false, holds, heldNote("Held awake now by logind."), nullptr},
      {"a portal without Inhibit, nothing behind it", {}, true, true, absent, cantKeep + step(desktopStep),
       "SettingsHostingCantKeepAwake"},
      {"both refuse", {{"portal", Answer::refuse}}, false, true, refuses,
       cantKeep + step(desktopStep + ", and " + logindStep), "SettingsHostingBothRefuse"},
      {"a bus without a desktop, no logind", {}, false, true, absent,
       "Tessal can't keep this computer awake: neither the desktop nor a login manager (systemd-logind) answers "
       "here. The system's own power settings decide when it sleeps. " + step(desktopStep), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::KeepAwakeRig rig;
    ASSERT_TRUE(rig.startBus());
    for (const auto& [way, answer] : row.up) ASSERT_TRUE(rig.start(way, answer));
    if (row.realPortalWithoutInhibit) {
      ASSERT_TRUE(rig.startRealPortal(/*inhibit=*/false));
    }
    {
      testing::LogCapture log;
      ViewHarness h;
      fixFacts(h);
      ASSERT_TRUE(h.f.defaults.set(PowerAssertionManager::onlyOnACKey, false));
      h.f.makeInhibitor = machineInhibitor(rig, row.bus ? std::optional<QString>("app") : std::nullopt, row.logind);
      h.start().setActAsDevice(true);
      showPage(h, "hosting");
      auto note = [&] { return h.textsOf("powerSection").last(); };
      EXPECT_TRUE(h.settle([&] { return note() == row.note; }, 0ms)) << note().toStdString();
      if (row.grab != nullptr) h.grab(row.grab);
      if (row.logind == refuses || row.logind == refusesSystemsIdle || row.logind == refusesIgnoringIdle) continue;
      if (row.logind == absent) {
        EXPECT_FALSE(checked(h, "onlyOnACSwitch")) << "never on beside a keep-awake that can't be on";
        if (!row.realPortalWithoutInhibit) continue;
        // Asked again at every poll, the same refusal is logged once.
        h.f.scheduler.advance(10min);
        EXPECT_EQ(note(), row.note);
        auto refusals = std::count_if(testing::LogCapture::captured().begin(), testing::LogCapture::captured().end(),
                                      [](const std::string& line) { return line.starts_with("keep-awake: "); });
        EXPECT_EQ(refusals, 1);
        continue;
      }
      EXPECT_EQ(rig.logindHoldersRunning(), 1);

      h.press("keepAwakeSwitch");
      EXPECT_TRUE(h.settle([&] { return note() == heldNote("Nothing holds it awake now.") &&
                                        rig.logindHoldersRunning() == 0 && rig.allReleased("portal") &&
                                        rig.allReleased("pm"); }, 0ms))  // and a failed request is not closed
          << note().toStdString();
      EXPECT_TRUE(rig.calls("gnome").empty());
    }
    rig.disconnect();
  }
}

// A portal that leaves while it holds: the hold is taken again where it
// can be (GNOME's session here), and the page follows. Then the switch
// pressed ten times while answers come: one hold is left, and the next
// press leaves none.
TEST(SettingsHostingTest, KeepAwakeFollowsAPortalThatLeavesAndTenQuickPresses) {
  testing::KeepAwakeRig rig;
  ASSERT_TRUE(rig.startBus());
  ASSERT_TRUE(rig.start("portal"));
  ASSERT_TRUE(rig.start("gnome"));
  ViewHarness h;
  fixFacts(h);
  h.f.scheduler.realThreads = true;  // the answers come while the presses go on
  ASSERT_TRUE(h.f.defaults.set(PowerAssertionManager::onlyOnACKey, false));
  h.f.makeInhibitor = machineInhibitor(rig, "app");
  AppState& app = h.start();
  app.setActAsDevice(true);
  showPage(h, "hosting");
  auto note = [&] { return h.textsOf("powerSection").last(); };
  ASSERT_TRUE(h.settle([&] { return note() == heldNote("Held awake now by the desktop (portal) and logind."); }, 0ms))
      << note().toStdString();

  rig.stop("portal");
  ASSERT_TRUE(h.settle([&] { return note() == heldNote("Held awake now by the desktop (GNOME session) and logind."); },
                       0ms))
      << note().toStdString();
  EXPECT_EQ(rig.calls("gnome").size(), 1u);
  // The released holder is reaped by the app's loop (its pidfd notifier):
  // until then it is a zombie, which the rig counts as running.
  EXPECT_TRUE(h.settle([&] { return rig.logindHoldersRunning() == 1; }, 0ms));
  EXPECT_EQ(rig.logindHolders(), 2);
  h.grab("SettingsHostingHeldAfterThePortalLeft");

  // Ten presses from on end on: one hold, every other one released.
  const auto openHolds = [&] {
    return rig.calls("gnome").filter(" Inhibit ").size() - rig.calls("gnome").filter("Uninhibit").size();
  };
  for (int i = 0; i < 10; ++i) h.press("keepAwakeSwitch");
  EXPECT_TRUE(h.settle([&] {
    return !app.power().granting() &&
           note() == heldNote("Held awake now by the desktop (GNOME session) and logind.") && openHolds() == 1 &&
           rig.logindHoldersRunning() == 1;
  }, 0ms)) << note().toStdString() << " " << rig.calls("gnome").join(", ").toStdString();
  EXPECT_TRUE(checked(h, "keepAwakeSwitch"));

  h.press("keepAwakeSwitch");
  EXPECT_TRUE(h.settle([&] {
    return note() == heldNote("Nothing holds it awake now.") && rig.allReleased("gnome") &&
           rig.logindHoldersRunning() == 0;
  }, 0ms)) << note().toStdString();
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

// Only the switch that does something: the check only reports, so there
// is no "install automatically".
TEST_F(SettingsViewTest, UpdatesPageShowsTheVersionAndTheUpdatersSettings) {
  show("updates");
  EXPECT_EQ(h_.textsOf("versionSection"),
            (QStringList{"Version", "[Check for Updates\u2026](off)", "Installed",
                         bundleShortVersion() + " (" + bundleVersion() + ")"}));
  EXPECT_EQ(h_.textsOf("automaticUpdatesSection"),
            (QStringList{"Automatic updates", "Check for updates automatically", "[Check for updates automatically]"}));
  EXPECT_TRUE(checked(h_, "automaticChecksSwitch"));
  h_.grab("SettingsUpdates");

  h_.press("automaticChecksSwitch");
  EXPECT_FALSE(updater_.automaticallyChecksForUpdates());
  h_.press("automaticChecksSwitch");
  EXPECT_TRUE(updater_.automaticallyChecksForUpdates());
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
                         "Opens Tessal when you log in, so hosting comes back on its own after a restart."}));
}

// The window button says what closing does: without a tray host the
// window only minimises, with one it goes to the tray.
TEST_F(SettingsViewTest, WindowButtonsSayWhereTheWindowGoesAndQuit) {
  show("general");
  const QString footer =
      "Closing the window keeps Tessal and hosting running, in the tray where the desktop "
      "has one. Quit stops your apps and the hosting on this computer; the connection to the "
      "Tessal network stays up. The next start brings your apps back.";
  EXPECT_EQ(h_.textsOf("windowSection"), (QStringList{"Window", "[Minimize]", "[Quit Tessal]", footer}));
  h_.grab("SettingsGeneral");
  shell_.setHasTray(true);
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("windowSection").contains("[Close to tray]"); }));
  h_.grab("SettingsGeneralWithTray");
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
      "Saves the logs of the app, the agent and Tessal's Docker relay as a zip on your Desktop; Docker Engine's own log is not in it. Send it to us if something is not working.";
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

/*
 * Drives the device tab in a view harness with fixed machine facts. Each test sets AppState
 * through its setters, shows the "DeviceTab" view, and waits until the gathered display name
 * appears. It then reads the visible texts of named cards, presses named buttons and checks what
 * the fakes recorded. The cases cover all-up, the hosting card per state, cloud trouble, emphasis
 * on a broken part's restart, recovery from a leftover runner, and storage figures read from a
 * scripted engine.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/app/fixed_mac_facts.h"
#include "tests/support/app/hosting_states.h"
#include "tests/support/app/scripted_engine.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using testing::setAllUp;

// The hosting card's six rows with everything up: label, detail, and "[Restart]" after each row
// that offers one. Internet and Management key never get one. Buttons show as bracketed text.
const QStringList kAllUpRows{"Internet",       "Connected", "Online",         "Agent running", "[Restart]",
                             "tessal network", "Connected", "[Restart]",      "Hosting engine", "Connected",
                             "[Restart]",      "Public ingress", "Reachable", "[Restart]",     "Management key",
                             "Trusted"};
// FixedMacFacts' machine: 4 cores and 16 GB.
const QString kShared =
    "Your apps run in this computer's Docker Engine and share its 4 cores and 16 GB of memory with everything else "
    "on it; nothing is set aside for them.";

class DeviceTabViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The facts must be in place before start, so AppState reads the fixed machine.
    h_.f.facts = facts_.sources;
    h_.start();
  }
  // Tall enough that every card is on screen and can be pressed.
  void show() {
    h_.show("DeviceTab", {620, 1500});
    // An ASSERT inside a helper only returns from show(), so a test carries on after a failed wait
    // here.
    ASSERT_TRUE(h_.settle([&] { return h_.textsOf("displayName") == QStringList{"Ada's Studio"}; }));
  }
  bool isPrimary(const QString& objectName) const {
    QQuickItem* item = h_.find(objectName);
    // A button counts as primary when its QML class name starts with TessalPrimaryButton. A
    // missing item counts as not primary.
    return item && QString(item->metaObject()->className()).startsWith("TessalPrimaryButton");
  }

  // Declared before h_, so it is destroyed after it.
  testing::FixedMacFacts facts_;  // outlives the state that reads it
  testing::ViewHarness h_;
};

TEST_F(DeviceTabViewTest, AllUpOnADevice) {
  AppState& app = h_.app();
  setAllUp(app);
  show();
  // The starting notice stays hidden while every part is up.
  EXPECT_FALSE(h_.find("startingNotice")->isVisible());
  EXPECT_EQ(h_.textsOf("identityCard"),
            (QStringList{"Ada's Studio", "Example CPU · Debian GNU/Linux 12", "Serving", "[Open in dashboard]"}));
  EXPECT_EQ(h_.textsOf("hostingCard"), QStringList{"Hosting"} + kAllUpRows + QStringList{"[Pause]"});
  // While no part is broken, the agent's restart is drawn quiet. BrokenPartRestartsFirst shows the
  // opposite.
  EXPECT_FALSE(isPrimary("restart-agent"));
  // Nothing is reserved: the one line on how the apps share this computer.
  EXPECT_EQ(h_.textsOf("footprintCard"),
            (QStringList{"tessal footprint", "Running templates", "0", "Bound domains", "0", kShared}));
  // No sample yet: CPU and memory are being measured, the disk is unknown.
  EXPECT_EQ(h_.textsOf("vmLoadCard"),
            (QStringList{"Engine load", "CPU", "measuring…", "Memory", "measuring…", "Storage", "unknown"}));
  EXPECT_EQ(h_.textsOf("systemCard"),
            (QStringList{"System", "Processor", "Example CPU", "Processor cores", "4", "Memory", "16 GB", "Storage",
                         "123 GB free of 500 GB", "Debian GNU/Linux", "12"}));
  // This computer's own figures, measured on its /proc.
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("telemetryCard").contains("Uptime"); }));
  EXPECT_EQ(h_.textsOf("telemetryCard").first(), "This computer right now");

  h_.press("openInDashboard");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);
  // The link is the configured dashboard URL plus "/app/devices/device-1".
  EXPECT_EQ(h_.f.opener.opened[0].toString(), app.config().dashboardURL.toString() + "/app/devices/device-1");

  // Every working part still offers a quiet restart; none while one runs.
  h_.press("restart-tunnel");
  EXPECT_TRUE(app.isRestartingHosting());
  // While one restart runs, all four restart buttons read "(off)", including the one just pressed.
  EXPECT_EQ(h_.textsOf("hostingCard").filter("[Restart]").join(","),
            "[Restart](off),[Restart](off),[Restart](off),[Restart](off)");
}

// The badge, the starting notice and the hosting card by state.
TEST_F(DeviceTabViewTest, StatesOfTheHostingCard) {
  AppState& app = h_.app();
  setAllUp(app);
  show();
  struct Row {
    const char* name;
    std::function<void(AppState&)> set;
    QString badge;
    bool startingNotice;
    QStringList hosting;
  };
  // Each row: a setter applied on top of all-up, the expected badge, whether the starting notice
  // shows, and the full hosting card.
  const Row rows[] = {
      {"agent failed",
       [](AppState& a) { a.setAgentState({AgentManager::State::failed, "exited"}); },
       "Error",
       false,
       {"Hosting",        "Internet",      "Connected", "Online",     "Agent stopped", "[Restart]",
        "tessal network", "Connected",     "[Restart]", "Hosting engine", "Connected",       "[Restart]",
        "Public ingress", "Reachable",     "[Restart]", "Management key", "Trusted",   "[Pause]"}},
      {"paused",
       [](AppState& a) { a.publishRunState(RunState::paused); },
       "Paused",
       false,
       {"Hosting", "Internet", "Connected", "Online", "Agent running", "tessal network", "Connected", "Hosting engine",
        "Connected", "Public ingress", "Reachable", "Management key", "Trusted", "[Resume]"}},
      {"not a device",
       [](AppState& a) { a.publishActAsDevice(false); },
       "Ready",
       false,
       {"Hosting", "Internet", "Connected", "Online", "Agent running", "tessal network", "Connected", "Hosting engine",
        "Connected", "Public ingress", "Reachable", "Management key", "Trusted", "[Pause]"}},
      {"runner starting, HTTP forwarder down",
       [](AppState& a) {
         // A starting runner with HTTP down gives "Starting up…" and the starting notice. Both
         // rows are not ok yet still offer a restart.
         a.setVmState({VMManager::State::starting, ""});
         a.setIngressHTTPUp(false);
       },
       "Starting up…",
       true,
       {"Hosting",        "Internet",   "Connected",     "Online",     "Agent running",
        "[Restart]",      "tessal network", "Connected", "[Restart]",  "Hosting engine",
        "Connecting…",      "[Restart]",  "Public ingress", "No certificates (HTTP is down)", "[Restart]",
        "Management key", "Trusted",    "[Pause]"}},
      {"leftover runner",
       [](AppState& a) { a.setVmOrphanConflict(true); },
       "Serving",
       false,
       QStringList{"Hosting"} + kAllUpRows +
           QStringList{"Tessal's connection to the engine from a previous session (TessalVM) is still running, so a "
                       "fresh one can't start.",
                       "[Stop it and retry]", "[Pause]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setAllUp(app);
    // Every row starts from all-up with no leftover runner, so one row's setter does not leak into
    // the next.
    app.setVmOrphanConflict(false);
    row.set(app);
    EXPECT_EQ(h_.textsOf("statusBadge"), QStringList{row.badge});
    EXPECT_EQ(h_.find("startingNotice")->isVisible(), row.startingNotice);
    // The expected rows show that paused or not-a-device states drop every "[Restart]", and that
    // paused swaps "[Pause]" for "[Resume]".
    EXPECT_EQ(h_.textsOf("hostingCard"), row.hosting);
  }
}

// Every part runs, but the cloud turns the agent away, or the agent has
// not reached it for long: the Online row says so, the badge is no
// "Serving", and a refused credential gets no restart.
TEST_F(DeviceTabViewTest, TheOnlineRowSaysWhatTheCloudSaysOfTheAgent) {
  AppState& app = h_.app();
  setAllUp(app);
  show();
  // The rows after Online, which cloud trouble leaves unchanged.
  const QStringList rest{"tessal network", "Connected",      "[Restart]", "Hosting engine", "Connected", "[Restart]",
                         "Public ingress", "Reachable",      "[Restart]", "Management key", "Trusted",   "[Pause]"};
  struct Row {
    const char* name;
    std::optional<int> refusal, unreachable;
    QStringList online;
    const char* grab;
  } rows[] = {
      {"refused", 401, std::nullopt, {"Online", "The Tessal cloud refuses this computer (HTTP 401)"},
       "DeviceTabCloudRefuses"},
      {"unreachable", std::nullopt, 503, {"Online", "Can't reach the Tessal cloud (it answers HTTP 503)", "[Restart]"},
       "DeviceTabCloudUnreachable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.setCloudLinkRefusal(row.refusal);
    // Each row sets both fields, one of them to nullopt, so the second row also clears the first
    // row's refusal.
    app.setCloudUnreachable(row.unreachable);
    // Either kind of cloud trouble turns the badge to "Error" even though every part runs.
    EXPECT_EQ(h_.textsOf("statusBadge"), QStringList{"Error"});
    EXPECT_EQ(h_.textsOf("hostingCard"), QStringList({"Hosting", "Internet", "Connected"}) + row.online + rest);
    h_.grab(row.grab);
  }
}

TEST_F(DeviceTabViewTest, BrokenPartRestartsFirst) {
  AppState& app = h_.app();
  setAllUp(app);
  // The agent fails before the view is shown, so the first layout already has it broken.
  app.setAgentState({AgentManager::State::failed, "exited"});
  show();
  EXPECT_TRUE(isPrimary("restart-agent"));
  // Only the broken part's restart is primary; the other parts keep quiet buttons.
  EXPECT_FALSE(isPrimary("restart-vm"));
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("telemetryCard").contains("Uptime"); }));
  h_.grab("DeviceTabBrokenAgent");
  h_.press("restart-agent");
  // A restart first stops the agent; by the time of this check, the fake has recorded only that
  // stop.
  EXPECT_EQ(h_.f.agent->calls, std::vector<std::string>{"stop"});  // then a fresh start
}

TEST_F(DeviceTabViewTest, LeftoverRunnerIsStopped) {
  AppState& app = h_.app();
  setAllUp(app);
  app.setVmOrphanConflict(true);
  show();
  h_.press("recoverOrphan");
  EXPECT_FALSE(app.vmOrphanConflict());
  // Pressing the recover button clears the conflict and asks the runner to reap leftovers and
  // start.
  EXPECT_EQ(h_.f.vm->calls.back(), "reapOrphansAndStart");
  EXPECT_FALSE(h_.find("orphanNotice")->isVisible());
}

// The disk is the filesystem of the data root the engine names, as full
// as that filesystem really is; with the engine gone it is unknown, never a
// size from elsewhere. No menu grows anything.
TEST_F(DeviceTabViewTest, StorageIsTheDiskOfTheEnginesDataRoot) {
  testing::ScriptedEngine engine(h_.f.places.root() / "engine.sock", "/srv/engine-data", 3'200'000'000);
  // The engine reports "/srv/engine-data" as its data root. That filesystem reports 252 GB total,
  // 80.4 GB available and 121.2 GB used.
  testing::useEngine(h_.f, engine, {.total = 252'000'000'000, .available = 80'400'000'000, .used = 121'200'000'000});
  AppState& app = h_.start();
  setAllUp(app);
  // Load sampling starts only when asked, as the runner would ask on reaching running.
  app.vmLoadObject()->start();  // as when the runner reports running
  show();
  // Storage is printed in whole GB: 80.4 of 252 reads "80 GB free of 252 GB".
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("vmLoadCard").contains("80 GB free of 252 GB"); }));
  EXPECT_EQ(h_.textsOf("vmLoadCard"), (QStringList{"Engine load", "CPU", "measuring…", "Memory", "0.0 of 16 GB",
                                                   "Storage", "80 GB free of 252 GB"}));
  const QQuickItem* meter = h_.find("storageMeter");
  // In use against in use or free: root's 50.4 GB reserve counts as neither.
  EXPECT_NEAR(meter->findChild<QQuickItem*>("meterFill")->width() / meter->width(), 121.2 / 201.6, 0.01);
  // No control to enlarge storage exists on the card.
  EXPECT_EQ(h_.find("expandStorage"), nullptr);
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("telemetryCard").contains("Uptime"); }));
  h_.grab("DeviceTabEngineStorage");

  engine.answering = false;
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("vmLoadCard").contains("unknown"); }));
  // Once the engine stops answering, storage turns "unknown" and the meter's fill shrinks to zero
  // width.
  EXPECT_EQ(h_.find("storageMeter")->findChild<QQuickItem*>("meterFill")->width(), 0);

  app.setVmState({VMManager::State::stopped, ""});
  // With the runner stopped, the load figures give way to one line saying the engine is not
  // connected, and storage stays unknown.
  EXPECT_EQ(h_.textsOf("vmLoadCard"),
            (QStringList{"Engine load", "Not connected to the engine.", "Storage", "unknown"}));
  h_.grab("DeviceTabEngineGone");
}

}  // namespace
}  // namespace tessal::app

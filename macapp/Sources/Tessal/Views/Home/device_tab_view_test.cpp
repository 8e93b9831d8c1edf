#include <gtest/gtest.h>

#include <functional>

#include "tests/support/app/fixed_mac_facts.h"
#include "tests/support/app/hosting_states.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using testing::setAllUp;

const QStringList kAllUpRows{"Internet",     "Connected",      "Online",   "Agent running", "[Restart]",
                             "tessal network", "Connected",    "[Restart]", "Hosting VM",   "Running",
                             "[Restart]",    "Public ingress", "Reachable", "[Restart]",     "Management key",
                             "Trusted"};

class DeviceTabViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.f.facts = facts_.sources;
    h_.start();
  }
  // Tall enough that every card is on screen and can be pressed.
  void show() {
    h_.show("DeviceTab", {620, 1500});
    ASSERT_TRUE(h_.settle([&] { return h_.textsOf("displayName") == QStringList{"Ada's Studio"}; }));
  }
  bool isPrimary(const QString& objectName) const {
    QQuickItem* item = h_.find(objectName);
    return item && QString(item->metaObject()->className()).startsWith("TessalPrimaryButton");
  }

  testing::FixedMacFacts facts_;  // outlives the state that reads it
  testing::ViewHarness h_;
};

TEST_F(DeviceTabViewTest, AllUpOnADevice) {
  AppState& app = h_.app();
  setAllUp(app);
  h_.f.vm->cpus = 4;
  h_.f.vm->memoryMB = 6144;
  show();
  EXPECT_FALSE(h_.find("startingNotice")->isVisible());
  EXPECT_EQ(h_.textsOf("identityCard"),
            (QStringList{"Ada's Studio", "Example CPU · Debian GNU/Linux 12", "Serving", "[Open in dashboard]"}));
  EXPECT_EQ(h_.textsOf("hostingCard"), QStringList{"Hosting"} + kAllUpRows + QStringList{"[Pause]"});
  EXPECT_FALSE(isPrimary("restart-agent"));
  EXPECT_EQ(h_.textsOf("footprintCard"),
            (QStringList{"tessal footprint", "Hosting VM reserves", "4 cores · 6 GB", "Running templates", "0",
                         "Bound domains", "0",
                         "The hosting VM reserves these resources while running; your templates run inside it."}));
  // No sample yet: every figure is being measured, over empty bars.
  EXPECT_EQ(h_.textsOf("vmLoadCard"), (QStringList{"VM load", "[Expand storage]", "CPU", "measuring…", "Memory",
                                                   "measuring…", "Storage", "measuring…"}));
  EXPECT_EQ(h_.textsOf("systemCard"),
            (QStringList{"System", "Chip", "Example CPU", "Processor cores", "4", "Memory", "16 GB", "Storage",
                         "123 GB free of 500 GB", "Debian GNU/Linux", "12"}));
  // This computer's own figures, measured on its /proc.
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("telemetryCard").contains("Uptime"); }));
  EXPECT_EQ(h_.textsOf("telemetryCard").first(), "This computer right now");

  h_.press("openInDashboard");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);
  EXPECT_EQ(h_.f.opener.opened[0].toString(), app.config().dashboardURL.toString() + "/app/devices/device-1");

  // Every working part still offers a quiet restart; none while one runs.
  h_.press("restart-tunnel");
  EXPECT_TRUE(app.isRestartingHosting());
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
  const Row rows[] = {
      {"agent failed",
       [](AppState& a) { a.setAgentState({AgentManager::State::failed, "exited"}); },
       "Error",
       false,
       {"Hosting",        "Internet",      "Connected", "Online",     "Agent stopped", "[Restart]",
        "tessal network", "Connected",     "[Restart]", "Hosting VM", "Running",       "[Restart]",
        "Public ingress", "Reachable",     "[Restart]", "Management key", "Trusted",   "[Pause]"}},
      {"paused",
       [](AppState& a) { a.publishRunState(RunState::paused); },
       "Paused",
       false,
       {"Hosting", "Internet", "Connected", "Online", "Agent running", "tessal network", "Connected", "Hosting VM",
        "Running", "Public ingress", "Reachable", "Management key", "Trusted", "[Resume]"}},
      {"not a device",
       [](AppState& a) { a.publishActAsDevice(false); },
       "Ready",
       false,
       {"Hosting", "Internet", "Connected", "Online", "Agent running", "tessal network", "Connected", "Hosting VM",
        "Running", "Public ingress", "Reachable", "Management key", "Trusted", "[Pause]"}},
      {"VM starting, HTTP forwarder down",
       [](AppState& a) {
         a.setVmState({VMManager::State::starting, ""});
         a.setIngressHTTPUp(false);
       },
       "Starting up…",
       true,
       {"Hosting",        "Internet",   "Connected",     "Online",     "Agent running",
        "[Restart]",      "tessal network", "Connected", "[Restart]",  "Hosting VM",
        "Starting…",      "[Restart]",  "Public ingress", "No certificates (HTTP is down)", "[Restart]",
        "Management key", "Trusted",    "[Pause]"}},
      {"leftover runner",
       [](AppState& a) { a.setVmOrphanConflict(true); },
       "Serving",
       false,
       QStringList{"Hosting"} + kAllUpRows +
           QStringList{"A hosting VM from a previous session is still running and holds the data disk, so a fresh "
                       "one can't start.",
                       "[Stop the stuck VM and retry]", "[Pause]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setAllUp(app);
    app.setVmOrphanConflict(false);
    row.set(app);
    EXPECT_EQ(h_.textsOf("statusBadge"), QStringList{row.badge});
    EXPECT_EQ(h_.find("startingNotice")->isVisible(), row.startingNotice);
    EXPECT_EQ(h_.textsOf("hostingCard"), row.hosting);
  }
}

TEST_F(DeviceTabViewTest, BrokenPartRestartsFirst) {
  AppState& app = h_.app();
  setAllUp(app);
  app.setAgentState({AgentManager::State::failed, "exited"});
  show();
  EXPECT_TRUE(isPrimary("restart-agent"));
  EXPECT_FALSE(isPrimary("restart-vm"));
  ASSERT_TRUE(h_.settle([&] { return h_.textsOf("telemetryCard").contains("Uptime"); }));
  h_.grab("DeviceTabBrokenAgent");
  h_.press("restart-agent");
  EXPECT_EQ(h_.f.agent->calls, std::vector<std::string>{"stop"});  // then a fresh start
}

TEST_F(DeviceTabViewTest, LeftoverRunnerIsStopped) {
  AppState& app = h_.app();
  setAllUp(app);
  app.setVmOrphanConflict(true);
  show();
  h_.press("recoverOrphan");
  EXPECT_FALSE(app.vmOrphanConflict());
  EXPECT_EQ(h_.f.vm->calls.back(), "reapOrphansAndStart");
  EXPECT_FALSE(h_.find("orphanNotice")->isVisible());
}

// A VM that is not running: its stored size, and the sizes above it.
TEST_F(DeviceTabViewTest, StorageOfAStoppedVMAndItsGrowth) {
  AppState& app = h_.app();
  setAllUp(app);
  app.setVmState({VMManager::State::stopped, ""});
  h_.f.vm->diskGiB = 64;
  show();
  EXPECT_EQ(h_.textsOf("vmLoadCard"),
            (QStringList{"VM load", "[Expand storage]", "VM not running.", "Storage capacity", "64 GB"}));
  h_.press("expandStorage");
  ASSERT_TRUE(h_.settle([&] { return h_.find("expandTo128") && h_.find("expandTo128")->isVisible(); }, {}));
  EXPECT_EQ(h_.find("expandTo64"), nullptr);
  EXPECT_TRUE(h_.find("expandTo256")->isVisible());
  h_.press("expandTo128");
  EXPECT_EQ(h_.f.vm->requestedDiskGiB, std::vector<int>{128});

  h_.f.vm->diskGiB = 256;
  app.setVmState({VMManager::State::failed, "exited"});  // a change of the state redraws
  EXPECT_EQ(h_.textsOf("vmLoadCard"),
            (QStringList{"VM load", "[Expand storage](off)", "VM not running.", "Storage capacity", "256 GB"}));
}

}  // namespace
}  // namespace tessal::app

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/app/child_programs.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/view_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const QString kFooter =
    "These run directly on this computer, outside the engine's containers. Tessal starts and stops them itself.";
const QString kEmpty =
    "No system-wide services running. Templates that run outside Docker appear here once installed from the dashboard.";

// The card over the project's launchctl stand-in, which runs a real
// service; the app finds it through TESSAL_LAUNCHCTL, here a wrapper that
// notes each call first.
class HostServicesCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(agents());
    testing::writeExecutable(wrapper, "#!/bin/sh\necho \"$@\" >> \"" + calls.string() + "\"\nexec " + standin +
                                          " \"$@\"\n");
  }
  // Boots the service out so its sleep does not outlive the test; the result is ignored because
  // the service may never have been loaded.
  void TearDown() override { (void)launchctl({"bootout", domain() + "/tessalapp.hostsvc.ollama-x1"}); }

  fs::path agents() const { return h_.f.places.places().launchAgentsFolder(); }
  static std::string domain() { return "gui/" + std::to_string(::getuid()); }
  testsupport::RunResult launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{standin};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv, h_.f.places.root());
  }
  fs::path install(const std::string& instanceId) {
    const std::string label = "tessalapp.hostsvc." + instanceId;
    const fs::path plist = agents() / (label + ".plist");
    // The service sleeps for 300 seconds, long enough to stay running for the whole test.
    testsupport::writeText(plist, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>)" + label + R"(</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>300</string></array>
<key>RunAtLoad</key><true/>
</dict></plist>
)");
    return plist;
  }
  // launchctl's "list" calls so far.
  int reads() {
    std::string text = testsupport::readText(calls);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  QQuickItem* card() { return h_.window().root(); }

  testing::ViewHarness h_;
  const std::string standin = TESSAL_SOURCE_TREE "/tools/launchctl";
  fs::path wrapper = h_.f.places.root() / "bin/launchctl";
  fs::path calls = h_.f.places.root() / "launchctl-calls";
  // The environment entries are scoped to each test and point the app at the wrapper and a private
  // launchd state folder.
  testing::ScopedEnv chosen{"TESSAL_LAUNCHCTL", wrapper.c_str()};
  testing::ScopedEnv state{"TESSAL_LAUNCHCTL_STATE_DIR", (h_.f.places.root() / "launchd").c_str()};
};

TEST_F(HostServicesCardTest, ServicesAreReadAtOnceThenEveryFourSecondsWhileShown) {
  AppState& app = h_.start();
  app.setInstances({{.id = "1", .instanceId = "ollama-x1", .templateId = "ollama", .desiredState = "running"}});
  h_.show("HostServicesCard", {560, 300});
  // Lets the first read, started on show, deliver its answer.
  h_.f.scheduler.runPending();
  EXPECT_EQ(h_.texts(), (QStringList{"System-wide services", kEmpty}));  // no footer
  h_.grab("HostServicesCard-Empty");

  const fs::path plist = install("ollama-x1");
  ASSERT_EQ(launchctl({"bootstrap", domain(), plist.string()}).status, 0);
  // Waits until launchd reports the service running, so the next poll sees it as running.
  ASSERT_TRUE(testsupport::eventually([&] {
    return launchctl({"print", domain() + "/tessalapp.hostsvc.ollama-x1"}).out.find("state = running") !=
           std::string::npos;
  }));
  // The plist is only written, never bootstrapped, so the card should list it as stopped.
  const fs::path orphan = install("zz-gone");  // installed, not loaded: its app is gone too
  // One millisecond before the four-second poll the card still shows the old read.
  h_.f.scheduler.advance(3999ms);
  EXPECT_EQ(h_.texts(), (QStringList{"System-wide services", kEmpty}));
  h_.f.scheduler.advance(1ms);
  // A service whose instance is in the app list is named by its template; the orphan falls back to
  // its own id.
  const QStringList both{"System-wide services", "ollama", "on this computer \u00b7 running", "zz-gone",
                         "on this computer \u00b7 stopped", kFooter};
  EXPECT_EQ(h_.texts(), both);
  EXPECT_EQ(h_.find("managedShield")->property("tip").toString(),
            "Managed by Tessal. Runs outside the engine's containers, please do not stop it by hand.");
  h_.grab("HostServicesCard-Services");

  // With the app list empty, the name falls back to the instance id at once, with no new launchctl
  // read.
  app.setInstances({});  // names follow the apps without a read
  EXPECT_EQ(h_.texts()[1], "ollama-x1");

  // With its plist removed, the orphan disappears at the next poll.
  fs::remove(orphan);
  h_.f.scheduler.advance(4s);
  EXPECT_EQ(h_.texts(), (QStringList{"System-wide services", "ollama-x1", "on this computer \u00b7 running", kFooter}));
}

TEST_F(HostServicesCardTest, OneReadAtATimeAndNoneWhileHidden) {
  install("web");
  h_.show("HostServicesCard", {560, 300});
  // The card reads as soon as it is shown, before the scheduler has run.
  EXPECT_EQ(reads(), 1);  // read, its answer not yet taken in
  card()->setVisible(false);
  // Showing the card again while the read is still out must not start a second one.
  card()->setVisible(true);  // shown again while the read is out: no second read
  h_.f.scheduler.runPending();
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(h_.texts()[1], "web");

  card()->setVisible(false);
  // While the card is hidden, a full minute passes without a single read.
  h_.f.scheduler.advance(60s);
  EXPECT_EQ(reads(), 1);
  // A new showing clears the old rows until its own read answers.
  card()->setVisible(true);  // a new showing starts empty and reads at once
  EXPECT_EQ(h_.texts()[1], kEmpty);
  h_.f.scheduler.runPending();
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(h_.texts()[1], "web");
  h_.f.scheduler.advance(4s);
  // Each later read comes four seconds after the one before, which shows a single polling loop.
  EXPECT_EQ(reads(), 3);  // one loop, not one per showing
  h_.f.scheduler.advance(4s);
  EXPECT_EQ(reads(), 4);
}

}  // namespace
}  // namespace tessal::app

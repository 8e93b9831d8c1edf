// An account removal through the real binary, as a user meets one that was
// cut short: the app of an enrolled, signed-in computer with apps in its
// agent goes down hard while the marker says a removal is under way, its
// agent with it, and the next start finishes it without asking. Everything it talks to is on
// loopback (the fake cloud, the agent's and the helper's unix sockets), so
// it runs in the machine's network namespace like the sign-in road.

#include <poll.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <QDir>
#include <QUrl>
#include <QUrlQuery>

#include "Auth/session_store.h"
#include "Core/file_secret_store.h"
#include "Models/enrollment_store.h"
#include "Stack/agent_manager.h"
#include "Stack/local_hosting_data.h"
#include "Stack/stray_processes.h"
#include "AppState/removal_marker.h"
#include "tests/support/app/app_process_test.h"
#include "tests/support/app/hosting_home.h"
#include "tests/support/app/quiet_bundle.h"
#include "tests/support/app/scoped_env.h"
#include "common/cleanpath.h"
#include "common/unique_fd.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

class AppRemovalTest : public testing::AppProcessTest {
 protected:
  fs::path agentSocket() const { return places_.agentDataFolder() / "agent-v2.sock"; }
  testsupport::RunResult agent(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> args{"curl", "-s", "--max-time", "5", "--unix-socket", agentSocket().string(),
                                  "-X", method, "http://agent" + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    return testsupport::runProgram(args, dir_.path());
  }
  // Made (or made again: the agent restarts once the VM runner has its
  // gateway, and the upsert keeps one instance per id).
  bool madeInTheAgent(const std::string& instance) {
    auto made = agent("POST", "/v1/admin/instances",
                      nlohmann::json{{"id", instance}, {"template_id", instance}, {"desired_state", "stopped"}}.dump());
    return made.status == 0 && made.out.find("\"ok\":true") != std::string::npos;
  }

  // The sign-in through the browser and the second launch that hands its
  // answer back; the computer enrols from there.
  void signInThroughTheBrowser(QProcess& app) {
    ASSERT_TRUE(waitForWindow()) << outputOf(app);
    std::string why;
    const std::optional<int> presses = returnsToTheSignIn(why);
    if (!presses) GTEST_SKIP() << why;
    const QStringList windows = display().windows("Tessal");
    ASSERT_EQ(windows.size(), 1);
    for (int i = 0; i < *presses; ++i) ASSERT_TRUE(display().pressKey(windows[0], "Return"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !openedPages().empty(); }, 30000)) << outputOf(app);
    const QUrlQuery query(QUrl(QString::fromStdString(openedPages()[0])));
    QProcess& callback =
        launch({"tessal://auth/callback?code=the-code&state=" + query.queryItemValue("state", QUrl::FullyEncoded)});
    ASSERT_EQ(exitOf(callback), 0) << outputOf(callback);
  }

  // The agent's deletions that it wrote down, in order.
  std::vector<std::string> auditedDeletions(const fs::path& audit) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readText(audit));
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("op", "") == "instance.delete") {
        out.push_back(entry.value("target", "") + " " + entry.value("result", ""));
      }
    }
    return out;
  }

  // The removal's cloud side without any engine.
  QString quietBundle() {
    return QString::fromStdString(testing::makeQuietBundle(dir_.path(), TESSAL_APP_BIN).string());
  }

  fs::path tools_ = dir_.path() / "tools";
  std::string path_ = tools_.string() + ":" + std::getenv("PATH");
  testing::ScopedEnv pathWithTools_{"PATH", path_.c_str()};
};

// The sheet of a removal found at launch starts at once, while the stored
// session is still being read: the connection check must wait for it, not
// take the missing session for an unreachable service.
TEST_F(AppRemovalTest, AResumedRemovalChecksTheConnectionWithTheStoredSession) {
  testing::storeEnrolment(places_);
  testsupport::writeText(RemovalMarker::path(places_), R"({"mode":"leaveAccount"})");
  QProcess& app = launchRunningCopy({"--login-item"}, quietBundle());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(RemovalMarker::path(places_)); }, 30000))
      << outputOf(app) << ::testing::PrintToString(requests());
  EXPECT_EQ(recorded("DELETE /devices/device-0").size(), 1u) << ::testing::PrintToString(requests());
}

TEST_F(AppRemovalTest, ARemovalCutShortFinishesAtTheNextStartAndLeavesTheComputerSignedOutAndClean) {
  QProcess& app = launchRunningCopy({});
  signInThroughTheBrowser(app);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("POST /devices").empty(); }, 60000)) << outputOf(app);
  const std::string id = cloud_->state()["devices"].back()["id"].get<std::string>();
  // Hosting is up once the tunnel was asked for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !helper_.requests().empty(); }, 60000)) << outputOf(app);
  for (const char* instance : {"blog", "shop"}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return madeInTheAgent(instance); }, 60000))
        << testsupport::readText(places_.appFolder() / "agent.log");
  }
  // The agent's audit log goes with the local data; a second name keeps it.
  const fs::path audit = dir_.path() / "audit.log";
  fs::create_hard_link(places_.agentDataFolder() / "audit.log", audit);
  const std::string config = cleanPath(AgentManager::configPath(places_).string());
  auto agents = stray_processes::find(
      ProcessTable::system(), [&](const ProcessTable& t, pid_t pid) { return AgentManager::isAgentOn(t, pid, config); },
      std::nullopt);
  ASSERT_EQ(agents.size(), 1u);
  UniqueFd agentHeld(::pidfd_open(agents[0], 0));
  ASSERT_TRUE(agentHeld);

  // The removal had begun when the app went down without a chance to tidy
  // up; its agent goes down with it.
  testsupport::writeText(RemovalMarker::path(places_), R"({"mode":"leaveAccount"})");
  ::kill(app.processId(), SIGKILL);
  ASSERT_EQ(exitOf(app), -1);
  pollfd agentEnded{agentHeld.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&agentEnded, 1, 10000), 1) << "the agent outlived the app";

  QProcess& again = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fs::exists(RemovalMarker::path(places_)); }, 120000))
      << outputOf(again) << ::testing::PrintToString(requests());

  EXPECT_EQ(recorded("DELETE /devices/" + id).size(), 1u) << ::testing::PrintToString(requests());
  // No agent runs to delete the apps one by one: they go with its store.
  EXPECT_EQ(auditedDeletions(audit), (std::vector<std::string>{}));
  {
    FileSecretStore secrets(places_.keychainsFolder());
    EXPECT_FALSE(SessionStore(secrets).load());
    EXPECT_FALSE(EnrollmentStore(places_, secrets).load());
  }
  for (const auto& path : LocalHostingData(places_).paths()) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;

  // The sheet says it is done; Return is its "Close", which closes the sheet
  // and the window. This display has no tray host, so the window, the app's
  // one way back, is only minimised: it stays, with the sheet gone.
  const QImage screen = settledScreen();
  ASSERT_FALSE(screen.isNull());
  QDir().mkpath(TESSAL_GRAB_DIR);
  screen.save(QStringLiteral(TESSAL_GRAB_DIR "/app-removal-finished.png"));
  const QStringList windows = display().windows("Tessal");
  ASSERT_EQ(windows.size(), 1);
  ASSERT_TRUE(display().pressKey(windows[0], "Return"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return settledScreen() != screen; }, 30000)) << "the sheet is still shown";
  EXPECT_EQ(windowCount(), 1);
  EXPECT_EQ(openedPages().size(), 1u) << "Return started a sign-in behind the sheet";
  EXPECT_EQ(again.state(), QProcess::Running);
}

}  // namespace
}  // namespace tessal::app

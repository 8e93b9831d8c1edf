// A second start of an enrolled, signed-in computer against real peers: the
// stored session and enrolment in a temporary home, the fake cloud, the
// project's own agent and VM runner from the build's bundle, and a scripted
// helper (a real one would change the machine's addresses).

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <filesystem>

#include "Core/file_secret_store.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Platform/recording_inhibitor.h"
#include "app_state.h"
#include "macapp/Sources/HelperKit/messages.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/fake_path_monitor.h"
#include "tests/support/app/recording_url_opener.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// Joins the fake cloud from FakeCloudTest with a temporary home, a scripted helper on its own
// socket, and environment variables that point the app at them. Members are built in declaration
// order, so the socket path exists before its ScopedEnv and the helper use it.
class AppStatePeerTest : public testing::FakeCloudTest {
 protected:
  // The cloud's install tokens and device states, in order.
  std::vector<std::string> hostingRequests() {
    std::vector<std::string> out;
    auto rest = cloud_->state()["rest"];  // a kept copy: the loop outlives a temporary's part
    // Keeps only install-token requests and state reports; for a report, the JSON body's state
    // field is recorded, so a body of {"state":"active"} adds "active".
    for (const auto& r : rest) {
      auto path = r["path"].get<std::string>();
      if (path.ends_with("/install-token")) out.push_back("install-token");
      if (path.ends_with("/state")) {
        out.push_back(nlohmann::json::parse(r["body"].get<std::string>())["state"].get<std::string>());
      }
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  ScopedEnv helperSocket_{"TESSAL_HELPER_SOCKET", helperPath_.c_str()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv ipServices_{"TESSAL_PUBLIC_IP_SERVICES", nullptr};
  ScopedEnv outboundProbe_{"TESSAL_OUTBOUND_PROBE_IP", nullptr};
  testing::ScriptedHelper helper_{helperPath_};
};

TEST_F(AppStatePeerTest, AStoredSignInBringsUpTheRunnerTheAgentAndTheTunnelAndReportsActiveLast) {
  // The helper's scripted answer: tunnel start succeeds on interface tessal0. The test later
  // expects exactly one request to the helper.
  helper_.reply(R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"tessal0"}})");
  Places places(dir_.path() / "home", TESSAL_BUNDLE);
  fs::create_directories(places.home());
  SettingsFile defaults(places.preferencesFile());
  FileSecretStore secrets(places.keychainsFolder());
  auto scheduler = QtScheduler::create();
  ASSERT_TRUE(scheduler);
  // The session stays valid for an hour, far beyond the five minutes under which restore
  // refreshes. The enrolment's keys are 43 filler characters plus '=' padding.
  SessionStore(secrets).save({"access-1", "refresh-1", (*scheduler)->wallNow() + 3600s, {"user-1", std::nullopt}});
  MacEnrollment enrolled{"device-0", "host", std::string(43, 'k') + "=", "10.137.0.7",
                         std::string(43, 's') + "=", "127.0.0.1", 51820};
  EnrollmentStore(places, secrets).save(enrolled);
  CloudTransport transport;
  testing::RecordingUrlOpener opener;

  // Real disk, secret store, scheduler and hosting parts; only the inhibitor and the path monitor
  // are fakes. The environment is moved into AppState, which takes ownership of the two
  // unique_ptrs.
  AppState::Environment env{.places = places,
                            .defaults = defaults,
                            .secrets = secrets,
                            .scheduler = **scheduler,
                            .transport = transport,
                            .urlOpener = opener,
                            .config = config_,
                            .hosting = systemHostingParts(places, defaults, **scheduler),
                            .inhibitor = std::make_unique<RecordingInhibitor>(),
                            .pathMonitor = std::make_unique<testing::FakePathMonitor>()};
  auto state = std::make_unique<AppState>(std::move(env));
  // The stored enrolment already makes this computer act as a device before restore() runs.
  EXPECT_TRUE(state->actAsDevice());
  state->restore();

  // Waits up to 30 s for two hosting reports; on timeout the message shows any agent or tunnel
  // error.
  ASSERT_TRUE(QTest::qWaitFor([&] { return hostingRequests().size() >= 2; }, 30000))
      << state->agentError().value_or("") << state->tunnelError().value_or("");
  // The order is part of the check: the install token comes first, and "active" is reported last.
  EXPECT_EQ(hostingRequests(), (std::vector<std::string>{"install-token", "active"}));
  EXPECT_EQ(state->status(), AuthStatus::signedIn);
  EXPECT_EQ(state->agentState().kind, AgentManager::State::running) << state->agentState().message;
  EXPECT_EQ(state->runState(), RunState::serving);
  EXPECT_TRUE(state->tunnelUp());
  auto requests = helper_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto start = helperkit::decodeRequest(requests[0]);
  ASSERT_TRUE(start && start->tunnel);
  EXPECT_EQ(start->method, "tunnelStart");
  // The tunnel start must name the tunseal binary in the bundle's helpers folder.
  EXPECT_EQ(start->tunnel->tunsealPath, (places.bundleHelpers() / "tunseal").string());

  // The agent answers on its socket, and the runner comes up on the engine.
  auto agentSocket = places.agentDataFolder() / "agent-v2.sock";
  EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_socket(agentSocket); }, 30000));
  // Waits until the VM leaves starting, then requires running, and prints vm.log if it is not.
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->vmState().kind != VMManager::State::starting; }, 30000));
  EXPECT_EQ(state->vmState().kind, VMManager::State::running)
      << state->vmState().message << testsupport::readText(places.appFolder() / "vm.log");
  // The last report is still "active" after the runner is up, so no later state report replaced
  // it.
  EXPECT_EQ(hostingRequests().back(), "active");
  // Ends AppState explicitly, before the stores, scheduler and helper it references go at the end
  // of the scope.
  state.reset();
}

}  // namespace
}  // namespace tessal::app

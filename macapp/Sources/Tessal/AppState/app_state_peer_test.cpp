// The app's main road against real peers: a browser sign-in that enrols
// this computer and brings hosting up, and later starts of an enrolled,
// signed-in computer. The fake cloud serves, the project's own agent and
// VM runner run from the build's bundle in a temporary home, and a scripted
// helper takes the tunnel (a real one would change the machine's addresses).

#include <gtest/gtest.h>

#include <QTest>
#include <QUrlQuery>
#include <chrono>
#include <filesystem>

#include "Auth/desktop_auth.h"
#include "Core/file_secret_store.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Platform/mac_info.h"
#include "Platform/process_table.h"
#include "Platform/KeepAwake/recording_inhibitor.h"
#include "AppState/app_state.h"
#include "tests/support/app/enrolled_device.h"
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

class AppStatePeerTest : public testing::FakeCloudTest {
 protected:
  // What one start of the app owns: its stores, transport and opener, and
  // the state over them.
  struct AppStart {
    explicit AppStart(const Places& places)
        : defaults(places.preferencesFile()), secrets(places.keychainsFolder()) {}
    SettingsFile defaults;
    FileSecretStore secrets;
    CloudTransport transport;
    testing::RecordingUrlOpener opener;
    std::unique_ptr<AppState> state;  // last: goes first
  };

  void SetUp() override {
    FakeCloudTest::SetUp();
    if (IsSkipped()) return;
    auto scheduler = QtScheduler::create();
    ASSERT_TRUE(scheduler) << scheduler.error().message();
    scheduler_ = std::move(*scheduler);
    fs::create_directories(places_.home());
    helper_.reply(R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"tessal0"}})");
  }

  // A start of the app on the test's home with the build's bundle.
  std::unique_ptr<AppStart> start() {
    auto app = std::make_unique<AppStart>(places_);
    AppState::Environment env{.places = places_,
                              .defaults = app->defaults,
                              .secrets = app->secrets,
                              .scheduler = *scheduler_,
                              .transport = app->transport,
                              .urlOpener = app->opener,
                              .config = config_,
                              .hosting = systemHostingParts(places_, app->defaults, *scheduler_),
                              .inhibitor = std::make_unique<RecordingInhibitor>(),
                              .pathMonitor = std::make_unique<testing::FakePathMonitor>()};
    app->state = std::make_unique<AppState>(std::move(env));
    return app;
  }

  // The cloud's install tokens and device states from its request number
  // `from` on, in order.
  std::vector<std::string> hostingRequests(size_t from) {
    std::vector<std::string> out;
    auto rest = cloud_->state()["rest"];  // a kept copy: the loop outlives a temporary's part
    for (size_t i = from; i < rest.size(); ++i) {
      auto path = rest[i]["path"].get<std::string>();
      if (path.ends_with("/install-token")) out.push_back("install-token");
      if (path.ends_with("/state")) {
        out.push_back(nlohmann::json::parse(rest[i]["body"].get<std::string>())["state"].get<std::string>());
      }
    }
    return out;
  }

  // The nine fields of the tunnel start an enrolment makes.
  nlohmann::json tunnelOf(const MacEnrollment& e) {
    return {{"privateKeyBase64", e.wgPrivateKey},
            {"address", e.wgAddress},
            {"peerPublicKeyBase64", e.serverPublicKey},
            {"endpointHost", e.serverEndpoint},
            {"endpointPort", e.serverPort},
            {"allowedIPs", AppState::kTunnelAllowedIPs},
            {"gatewayIP", AppState::kTunnelGateway},
            {"wireguardGoPath", (places_.bundleHelpers() / "wireguard-go").string()},
            {"tunsealPath", (places_.bundleHelpers() / "tunseal").string()}};
  }

  // The helper's one request from number `from` on: a tunnel start for e.
  void expectTunnelStart(size_t from, const MacEnrollment& e) {
    auto requests = helper_.requests();
    ASSERT_EQ(requests.size(), from + 1);
    auto sent = nlohmann::json::parse(requests[from]);
    EXPECT_EQ(sent["method"], "tunnelStart");
    EXPECT_EQ(sent["tunnel"], tunnelOf(e));
  }

  // The agent answers on its socket, and the runner comes up on the engine.
  void expectAgentAndRunnerUp(AppState& state) {
    EXPECT_EQ(state.agentState().kind, AgentManager::State::running) << state.agentState().message;
    auto socket = places_.agentDataFolder() / "agent-v2.sock";
    bool answered = QTest::qWaitFor(
        [&] {
          auto r = testsupport::runProgram({"curl", "-sf", "--max-time", "5", "--unix-socket", socket.string(),
                                            "http://agent/v1/admin/instances"},
                                           dir_.path());
          return r.status == 0 && r.out.starts_with("[");
        },
        30000);
    EXPECT_TRUE(answered) << testsupport::readText(places_.appFolder() / "agent.log");
    EXPECT_TRUE(QTest::qWaitFor([&] { return state.vmState().kind != VMManager::State::starting; }, 30000));
    EXPECT_EQ(state.vmState().kind, VMManager::State::running)
        << state.vmState().message << testsupport::readText(places_.appFolder() / "vm.log");
  }

  // A start on a home with a stored session and enrolment: the runner, the
  // agent with a fresh install token, the tunnel, and "active" last. from:
  // the cloud's and the helper's request numbers before the start.
  void expectRestoredHosting(AppStart& app, size_t cloudFrom, size_t helperFrom) {
    AppState& state = *app.state;
    EXPECT_TRUE(state.actAsDevice());
    state.restore();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostingRequests(cloudFrom).size() >= 2; }, 30000))
        << state.agentError().value_or("") << state.tunnelError().value_or("");
    EXPECT_EQ(hostingRequests(cloudFrom), (std::vector<std::string>{"install-token", "active"}));
    EXPECT_EQ(state.status(), AuthStatus::signedIn);
    EXPECT_EQ(state.runState(), RunState::serving);
    EXPECT_TRUE(state.tunnelUp());
    ASSERT_TRUE(state.enrollment());
    expectTunnelStart(helperFrom, *state.enrollment());
    expectAgentAndRunnerUp(state);
    EXPECT_EQ(hostingRequests(cloudFrom).back(), "active");
  }

  // Whether a program of the build's bundle (the agent, the runner) runs.
  bool bundleProgramRuns() {
    const std::string helpers = places_.bundleHelpers().string() + "/";
    auto& table = ProcessTable::system();
    for (pid_t pid : table.allPIDs()) {
      if (auto exe = table.executablePath(pid); exe && exe->starts_with(helpers)) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  Places places_{dir_.path() / "home", TESSAL_BUNDLE};
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  ScopedEnv helperSocket_{"TESSAL_HELPER_SOCKET", helperPath_.c_str()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv ipServices_{"TESSAL_PUBLIC_IP_SERVICES", nullptr};
  ScopedEnv outboundProbe_{"TESSAL_OUTBOUND_PROBE_IP", nullptr};
  testing::ScriptedHelper helper_{helperPath_};
  std::unique_ptr<QtScheduler> scheduler_;
};

TEST_F(AppStatePeerTest, AStoredSignInBringsUpTheRunnerTheAgentAndTheTunnelAndReportsActiveLast) {
  {
    FileSecretStore secrets(places_.keychainsFolder());
    SessionStore(secrets).save({"access-1", "refresh-1", scheduler_->wallNow() + 3600s, {"user-1", std::nullopt}});
    EnrollmentStore(places_, secrets).save(testing::enrolledAsDevice0());
  }
  auto app = start();
  expectRestoredHosting(*app, 0, 0);
}

// Sign-in in the browser, enrolment with a key of its own, hosting up; the
// next start of the app on the same home restores all of it.
TEST_F(AppStatePeerTest, ABrowserSignInEnrolsAndHostsAndTheNextStartRestoresIt) {
  auto first = start();
  AppState& state = *first->state;
  state.startBrowserLogin();
  ASSERT_EQ(first->opener.opened.size(), 1u);
  const QUrl page = first->opener.opened[0];
  EXPECT_EQ(page.adjusted(QUrl::RemoveQuery), QUrl(QString::fromStdString(cloud_->url() + "/app/connect")));
  ASSERT_TRUE(state.pendingBrowserLogin);
  const std::string verifier = state.pendingBrowserLogin->verifier;
  using Items = QList<std::pair<QString, QString>>;
  EXPECT_EQ(QUrlQuery(page).queryItems(QUrl::FullyDecoded),
            (Items{{"challenge", QString::fromStdString(DesktopAuth::challenge(verifier))},
                   {"state", QString::fromStdString(state.pendingBrowserLogin->state)},
                   {"client", "macapp"},
                   {"scheme", "tessal"},
                   {"name", QString::fromStdString(MacInfo::current().hostName)}}));

  // The browser hands the state back with a code.
  const QByteArray sentState = QUrl::toPercentEncoding(QUrlQuery(page).queryItemValue("state", QUrl::FullyDecoded));
  state.handleAuthCallback("tessal://auth/callback?code=the-code&state=" + sentState.toStdString());
  ASSERT_EQ(state.browserLogin().kind, BrowserLoginPhase::exchanging);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        auto kind = state.browserLogin().kind;
        return kind == BrowserLoginPhase::idle || kind == BrowserLoginPhase::failed;
      },
      30000));
  ASSERT_EQ(state.browserLogin().kind, BrowserLoginPhase::idle) << state.browserLogin().message;
  ASSERT_TRUE(state.enrollment()) << state.enrollError().value_or("");
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  const MacEnrollment enrolled = *state.enrollment();
  const std::string& id = enrolled.deviceId;

  auto exchanged = recorded("POST /auth/desktop/exchange");
  ASSERT_EQ(exchanged.size(), 1u);
  auto exchange = nlohmann::json::parse(exchanged[0]["body"].get<std::string>());
  EXPECT_EQ(exchange["code"], "the-code");
  EXPECT_EQ(exchange["code_verifier"], verifier);
  EXPECT_TRUE(testing::isSubsequence({"POST /auth/desktop/exchange", "POST /devices",
                                      "POST /devices/" + id + "/install-token",
                                      "POST /wireguard/devices/" + id + "/register", "GET /devices",
                                      "POST /devices/" + id + "/install-token"},
                                     requests()))
      << ::testing::PrintToString(requests());
  auto created = recorded("POST /devices");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["headers"]["x-tessal-client"], "macapp");
  auto registered = recorded("POST /wireguard/devices/" + id + "/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["headers"]["authorization"], "Bearer install-" + id);
  // The registration's answer is what the tunnel is made of.
  EXPECT_EQ(enrolled.wgAddress, "10.137.0.2");
  EXPECT_EQ(enrolled.serverEndpoint, "wg.cloud.localhost");
  expectTunnelStart(0, enrolled);
  EXPECT_TRUE(state.tunnelUp());
  expectAgentAndRunnerUp(state);

  // The app quits: its agent and runner end. The next start finds the
  // session and the enrolment on the same home.
  first.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bundleProgramRuns(); }, 30000));
  const size_t cloudBefore = requests().size();
  auto second = start();
  expectRestoredHosting(*second, cloudBefore, 1);
  ASSERT_TRUE(second->state->session());
  EXPECT_EQ(second->state->session()->accessToken, "exchanged-access");
  EXPECT_EQ(second->state->enrollment(), enrolled);
}

}  // namespace
}  // namespace tessal::app

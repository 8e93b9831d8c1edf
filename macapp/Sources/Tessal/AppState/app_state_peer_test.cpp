// The app's main road against real peers: a browser sign-in that enrols
// this computer and brings hosting up, later starts of an enrolled,
// signed-in computer, and the second run against a new stand-in cloud that
// keeps nothing. The fake cloud serves, the project's own agent and VM
// runner run from the build's bundle in a temporary home, and a scripted
// helper takes the tunnel (a real one would change the machine's addresses).

#include <gtest/gtest.h>

#include <QTest>
#include <QUrlQuery>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "Auth/desktop_auth.h"
#include "Core/file_secret_store.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Platform/mac_info.h"
#include "Platform/process_table.h"
#include "Platform/KeepAwake/recording_inhibitor.h"
#include "Stack/agent_ipc_client.h"
#include "AppState/app_state.h"
#include "tests/support/app/run_task.h"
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

// The road run twice, as scripts/run runs it the next day in the same
// home: the first run enrols with the stand-in, whose second run keeps
// nothing. Its sign-in finds the first run's data; after "Not now" the
// registration makes no device, nor after a restart. Each state is a row of what the agent's
// link is and what the app says; where the cloud refuses the link, it says
// so, and never "Everything's running". Without an engine (none is needed
// for the link), the agent's own report is what the app reads.
class AppStateSecondRunPeerTest : public AppStatePeerTest {
 protected:
  std::vector<std::string> cloudArguments() const override { return {"--stand-in"}; }

  void SetUp() override {
    AppStatePeerTest::SetUp();
    if (IsSkipped()) return;
    connectivity_.emplace("TESSAL_CONNECTIVITY_URL", (cloud_->url() + "/connectivity").c_str());
  }

  // The browser's part of a sign-in: the connect page the app opened,
  // loaded with the test's own cookies, hands its callback to the app.
  void signIn(AppStart& app) {
    AppState& state = *app.state;
    state.startBrowserLogin();
    ASSERT_FALSE(app.opener.opened.empty());
    const std::string jar = (dir_.path() / "cookies").string();
    auto page = testsupport::runProgram({"curl", "-s", "--max-time", "30", "-c", jar, "-b", jar,
                                         app.opener.opened.back().toString(QUrl::FullyEncoded).toStdString()},
                                        dir_.path());
    const std::string start = "href=\"tessal://";
    const size_t at = page.out.find(start);
    ASSERT_NE(at, std::string::npos) << page.out << page.err;
    std::string callback = page.out.substr(at + 6, page.out.find('"', at + 6) - at - 6);
    for (size_t amp; (amp = callback.find("&amp;")) != std::string::npos;) callback.replace(amp, 5, "&");
    state.handleAuthCallback(callback);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return state.browserLogin().kind == BrowserLoginPhase::idle || state.browserLogin().kind == BrowserLoginPhase::failed; },
        60000));
    ASSERT_EQ(state.browserLogin().kind, BrowserLoginPhase::idle) << state.browserLogin().message;
  }

  // The agent's link as it reports it on its socket: "none" while it does
  // not answer or says nothing of it.
  std::string agentLink() {
    AgentIPCClient agent(*scheduler_, AgentIPCClient::defaultSocketPath(places_));
    auto link = testing::runTask(agent.cloudLink());
    if (!link || !*link) return "none";
    static constexpr const char* names[] = {"disabled", "connecting", "connected", "refused"};
    std::string text = names[static_cast<int>((*link)->state)];
    if ((*link)->httpStatus != 0) text += " " + std::to_string((*link)->httpStatus);
    return text;
  }

  struct Row {
    std::string step;
    std::string link;     // as the agent reports it
    bool appSeesRefusal;  // the app's own reading of it
    HostingVerdict verdict;
  };
  void note(const std::string& step, AppState& state) {
    rows_.push_back({step, agentLink(), state.cloudLinkRefusal().has_value(), state.hostingVerdict()});
  }

  std::optional<ScopedEnv> connectivity_;
  ScopedEnv noEngine_{"TESSAL_VM_ENGINE_SOCKET", (dir_.path() / "no-engine.sock").c_str()};
  std::vector<Row> rows_;
};

TEST_F(AppStateSecondRunPeerTest, TheSecondRunNeitherEnrolsOverLeftoverDataNorCallsARefusedLinkRunning) {
  const std::string running = "Everything's running";
  // The first run: the sign-in enrols, the agent links with its own token.
  auto first = start();
  AppState& state = *first->state;
  signIn(*first);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.enrollment() && !state.enrolling(); }, 60000))
      << state.enrollError().value_or("");
  ASSERT_TRUE(state.enrollment()) << state.enrollError().value_or("");
  const std::string device = state.enrollment()->deviceId;
  ASSERT_TRUE(QTest::qWaitFor([&] { return agentLink() == "connected"; }, 60000))
      << agentLink() << testsupport::readText(places_.appFolder() / "agent.log");
  note("first run, enrolled", state);

  // The cloud no longer takes the device's token (as when a device's
  // credentials are withdrawn) while the app's own session holds: the
  // agent's next dial is refused, and the app reads it from the agent.
  cloud_->call("POST", "/stand-in/revoke-device", {{"device", device}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.cloudLinkRefusal() == 401; }, 60000)) << agentLink();
  note("first run, the device's token refused", state);
  EXPECT_EQ(state.hostingVerdict().title, "Needs attention");
  EXPECT_TRUE(state.hostingVerdict().detail.starts_with("The Tessal cloud refuses this computer (HTTP 401)"))
      << state.hostingVerdict().detail;
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::attention);
  EXPECT_FALSE(state.canInstall());

  // Ctrl-C: the app ends with its agent, and so does the stand-in; the next
  // day's run starts a new one, which keeps nothing.
  first.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !bundleProgramRuns(); }, 30000));
  startCloud();
  ASSERT_EQ(cloud_->problem(), "");
  connectivity_.emplace("TESSAL_CONNECTIVITY_URL", (cloud_->url() + "/connectivity").c_str());

  auto second = start();
  AppState& again = *second->state;
  again.restore();
  ASSERT_TRUE(QTest::qWaitFor([&] { return again.sessionExpired(); }, 60000));
  note("second run, started", again);

  // The sign-in finds the enrolment unknown to this account and the first
  // run's data: it stops for it.
  signIn(*second);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(again.enrollment());
  EXPECT_TRUE(again.leftoverDataBlocksSetup());
  ASSERT_TRUE(again.removalRequest());
  EXPECT_EQ(again.removalRequest()->mode, AccountRemoval::Mode::clearLeftovers);
  note("second run, signed in", again);

  // "Not now", then Register: no device, no enrolment, the data still blocks.
  again.clearRemovalRequest();
  auto registered = again.enrollMac(std::nullopt);
  EXPECT_TRUE(registered.done());
  EXPECT_FALSE(again.enrolling());
  note("second run, Not now, then Register", again);
  EXPECT_TRUE(recorded("POST /devices").empty());
  EXPECT_TRUE(cloud_->state()["devices"].empty());
  EXPECT_FALSE(again.enrollment());
  EXPECT_TRUE(again.leftoverDataBlocksSetup());

  // A quit and a start: the session the cloud still takes is restored, and
  // the data blocks the registration as before.
  second.reset();
  auto third = start();
  AppState& restarted = *third->state;
  restarted.restore();
  ASSERT_TRUE(QTest::qWaitFor([&] { return restarted.status() == AuthStatus::signedIn; }, 30000));
  EXPECT_FALSE(restarted.sessionExpired());
  EXPECT_TRUE(restarted.leftoverDataBlocksSetup());
  auto registeredAgain = restarted.enrollMac(std::nullopt);
  EXPECT_TRUE(registeredAgain.done());
  EXPECT_TRUE(recorded("POST /devices").empty());
  EXPECT_TRUE(cloud_->state()["devices"].empty());
  EXPECT_FALSE(restarted.enrollment());
  EXPECT_TRUE(restarted.leftoverDataBlocksSetup());

  std::cout << "step | the agent's link | the app reads a refusal | verdict\n";
  bool refusedSeen = false;
  for (const Row& row : rows_) {
    std::cout << row.step << " | " << row.link << " | " << (row.appSeesRefusal ? "yes" : "no") << " | "
              << row.verdict.title << ": " << row.verdict.detail << "\n";
    if (row.link.starts_with("refused") || row.appSeesRefusal) {
      refusedSeen = true;
      EXPECT_NE(row.verdict.title, running) << row.step;
    }
  }
  EXPECT_TRUE(refusedSeen);
}

}  // namespace
}  // namespace tessal::app

#include <gtest/gtest.h>

#include <QTest>
#include <QUrlQuery>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "AppState/app_state.h"
#include "macapp/Sources/HelperKit/messages.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/app/scripted_unix_server.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppStateFixture;


// The host's engine as Pause, Quit and Resume see it: the store's app and
// proxy and another store's app, each running or not. It notes each stop
// and start; `answering` false is an engine gone (its socket stays); a held
// stop waits until the test lets it go.
class StoreEngine {
 public:
  StoreEngine(const std::filesystem::path& socket, std::string mark)
      : mark_(std::move(mark)), server_(socket.string(), [this](const std::string& path) { return reply(path); }) {}

  const std::string& socketPath() const { return server_.path(); }
  bool running(const std::string& name) {
    std::lock_guard lock(mu_);
    return running_.at(name);
  }
  // "stop <name>" and "start <name>" since the last call, sorted (they run at once).
  std::vector<std::string> takeActions() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(actions_);
    actions_.clear();
    std::ranges::sort(out);
    return out;
  }
  std::vector<std::string> requests() { return server_.requests(); }

  std::atomic<bool> answering = true;
  std::atomic<bool> holdStops = false;
  std::binary_semaphore stopReached{0}, stopGoesOn{0};

 private:
  static std::string answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nApi-Version: 1.41\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  std::string reply(const std::string& path) {
    if (!answering) return answer(500, R"({"message":"down"})");
    if (path == "/_ping") return answer(200, "OK");
    std::lock_guard lock(mu_);
    if (path.find("/containers/json") != std::string::npos) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, up] : running_) {
        const std::string mark = name == "theirs" ? "other-store" : mark_;
        list.push_back({{"Id", "id-" + name}, {"Names", {"/" + name}}, {"State", up ? "running" : "exited"},
                        {"Labels", {{"tessal.store", mark}}}});
      }
      return answer(200, list.dump());
    }
    for (auto& [name, up] : running_) {
      if (path.find("/containers/id-" + name + "/") == std::string::npos) continue;
      const bool stop = path.find("/stop") != std::string::npos;
      if (stop && holdStops) {
        mu_.unlock();
        stopReached.release();
        stopGoesOn.acquire();
        mu_.lock();
      }
      up = !stop;
      actions_.push_back(std::string(stop ? "stop " : "start ") + name);
      return answer(204, "");
    }
    return answer(404, R"({"message":"no such container"})");
  }

  std::string mark_;
  std::mutex mu_;
  std::map<std::string, bool> running_{{"tessal-app1", true}, {"tessal-caddy", true}, {"theirs", true}};
  std::vector<std::string> actions_;
  testing::ScriptedUnixServer server_;
};

// The fake cloud knows "device-0" from its start.
// An enrolled, signed-in computer with both tunnel tools in its bundle, the
// fake cloud as its service and a scripted helper.
class AppStateHostingTest : public testing::FakeCloudTest {
 protected:
  void SetUp() override {
    FakeCloudTest::SetUp();
    if (IsSkipped()) return;
    helper_.reply(testing::kTunnelUpReply);
    for (const char* tool : {"wireguard-go", "tunseal"}) {
      testing::writeExecutable(f_.places.places().bundleHelpers() / tool, "#!/bin/sh\nexit 0\n");
    }
    SessionStore(f_.secrets).save(
        {"access-1", "refresh-1", f_.scheduler.wallNow() + 3600s, {"user-1", std::nullopt}});
    EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  }

  // Makes the state and notes, in the order they happen, the agent's and
  // the VM runner's calls, the helper's requests and the cloud's install
  // tokens and device states. The helper answers on the main thread here
  // (the fake scheduler runs off-thread work inline), so its requests are
  // in the journal before any later call; a cloud request is there before
  // any call that waited for its answer.
  AppState& make() {
    f_.hostEngine = engine_.socketPath();
    auto& state = f_.make(config_);
    f_.agent->onCall = [this](const std::string& call) { note("agent " + call); };
    f_.vm->onCall = [this](const std::string& call) { note("vm " + call); };
    return state;
  }
  void note(std::string event) {
    sync();
    journal_.push_back(std::move(event));
  }
  void sync() {
    // The engine's work ends before any helper request that follows it.
    for (auto& action : engine_.takeActions()) journal_.push_back("engine " + action);
    auto requests = helper_.requests();
    for (size_t i = helperSeen_; i < requests.size(); ++i) {
      auto decoded = helperkit::decodeRequest(requests[i]);
      journal_.push_back("helper " + (decoded ? decoded->method : std::string("?")));
    }
    helperSeen_ = requests.size();
    auto rest = cloud_->state()["rest"];
    for (size_t i = cloudSeen_; i < rest.size(); ++i) {
      auto path = rest[i]["path"].get<std::string>();
      if (path.ends_with("/install-token")) journal_.push_back("cloud install-token");
      if (path.ends_with("/state")) {
        journal_.push_back("cloud " + nlohmann::json::parse(rest[i]["body"].get<std::string>())["state"].get<std::string>());
      }
    }
    cloudSeen_ = rest.size();
  }
  // Hosting up, then paused to the end, with an empty journal.
  AppState& upThenPaused() {
    auto& state = make();
    state.restore();
    settle([&] { return noted("cloud active"); });
    state.togglePause();
    settle([&] { return noted("helper tunnelStop"); });
    journal_.clear();
    return state;
  }
  // Hosting up, paused, then quit: the app has ended; the journal holds
  // the quit's calls.
  void quitWhilePaused() {
    auto& state = upThenPaused();
    int exits = 0;
    state.exitApp = [&] { ++exits; };
    state.quit();
    settle([&] { return exits == 1; });
  }
  // Hosting up, then quit: the app has ended with the tunnel left up.
  void quitWhileHosting() {
    auto& state = make();
    state.restore();
    settle([&] { return noted("cloud active"); });
    int exits = 0;
    state.exitApp = [&] { ++exits; };
    state.quit();
    settle([&] { return exits == 1; });
  }
  // Hosting up with its agent running, and the session revoked behind its
  // back: the next install token is refused. The journal is empty.
  AppState& servingThenRevoked() {
    auto& state = make();
    state.restore();
    settle([&] { return noted("cloud active"); });
    f_.agent->report({AgentManager::State::running});
    cloud_->call("POST", "/rest-reply",
                 {{"method", "POST"}, {"path", "/devices/device-0/install-token"}, {"status", 401},
                  {"body", R"({"message":"expired"})"}});
    revokeTheRefreshToken();
    journal_.clear();
    return state;
  }
  bool noted(const std::string& event) { return std::ranges::find(journal_, event) != journal_.end(); }
  // The journal with each run of engine calls sorted: calls that run at once
  // may be seen over two syncs, in either order.
  std::vector<std::string> journalWithEngineRunsSorted() const {
    std::vector<std::string> out = journal_;
    auto isEngine = [](const std::string& e) { return e.starts_with("engine "); };
    for (auto it = out.begin(); it != out.end();) {
      auto end = std::find_if_not(it, out.end(), isEngine);
      std::sort(it, end);
      it = end == it ? it + 1 : end;
    }
    return out;
  }
  void revokeTheRefreshToken() {
    cloud_->call("POST", "/rest-reply",
                 {{"method", "POST"}, {"path", "/auth/v1/token"}, {"status", 400},
                  {"body", R"({"error":"invalid_grant","error_description":"revoked"})"}});
  }

  // A minute on the virtual clock in which nothing of hosting starts.
  void expectNothingStartsForAMinute(size_t engineAsked) {
    for (int i = 0; i < 6; ++i) {
      f_.scheduler.advance(10s);
      QTest::qWait(20);
    }
    sync();
    EXPECT_EQ(journal_, std::vector<std::string>{});
    EXPECT_EQ(engine_.requests().size(), engineAsked);
  }
  // The sign-in in the browser brings all of hosting up, the apps stopped
  // before first.
  void signInAndSeeHostingComeUp(AppState& state) {
    state.startBrowserLogin();
    const std::string started = QUrlQuery(f_.opener.opened.back()).queryItemValue("state").toStdString();
    state.handleAuthCallback("tessal://auth/callback?code=the-code&state=" + started);
    settle([&] { return noted("cloud active"); });
    EXPECT_EQ(journal_, (std::vector<std::string>{"vm start", "engine start tessal-app1", "engine start tessal-caddy",
                                                  "cloud install-token", "agent start", "helper tunnelStart",
                                                  "cloud active"}));
  }

  // Turns the real loop (the cloud's answers) and the virtual one together.
  void settle(const std::function<bool()>& done) {
    bool ok = QTest::qWaitFor(
        [&] {
          f_.scheduler.runPending();
          sync();
          return done();
        },
        10000);
    ASSERT_TRUE(ok) << ::testing::PrintToString(journal_);
  }

  testsupport::TempDir dir_;
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  testing::ScopedEnv helperSocket_{"TESSAL_HELPER_SOCKET", helperPath_.c_str()};
  testing::ScriptedHelper helper_{helperPath_};
  AppStateFixture f_;
  StoreEngine engine_{dir_.path() / "engine.sock",
                      *container::StoreMarkOf(f_.places.places().agentDataFolder() / "agent.db")};
  std::vector<std::string> journal_;
  size_t helperSeen_ = 0;
  size_t cloudSeen_ = 0;
};

TEST_F(AppStateHostingTest, HostingComesUpPausesAndResumesInOrder) {
  auto& state = make();
  state.restore();
  settle([&] { return noted("cloud active"); });
  EXPECT_EQ(journal_, (std::vector<std::string>{"vm start", "cloud install-token", "agent start",
                                                "helper tunnelStart", "cloud active"}));
  EXPECT_TRUE(state.tunnelUp());
  f_.agent->report({AgentManager::State::running});
  ASSERT_EQ(state.runState(), RunState::serving);

  journal_.clear();
  state.togglePause();
  EXPECT_EQ(state.runState(), RunState::paused);  // at once, before any answer
  settle([&] { return noted("helper tunnelStop"); });
  // The agent first, so it starts nothing again; another store's app runs on.
  EXPECT_EQ(journal_, (std::vector<std::string>{"cloud paused", "agent stop", "vm stop", "engine stop tessal-app1",
                                                "engine stop tessal-caddy", "helper tunnelStop"}));
  EXPECT_TRUE(engine_.running("theirs"));
  EXPECT_FALSE(state.tunnelUp());
  EXPECT_EQ(state.hostingVerdict().detail, "Your apps are paused. Resume to bring them back online.");
  f_.agent->report({AgentManager::State::stopped});
  EXPECT_EQ(state.runState(), RunState::paused);

  journal_.clear();
  state.togglePause();
  EXPECT_EQ(state.runState(), RunState::idle);
  settle([&] { return noted("cloud active"); });
  // The apps first, so the agent finds them running.
  EXPECT_EQ(journal_, (std::vector<std::string>{"engine start tessal-app1", "engine start tessal-caddy",
                                                "cloud install-token", "agent start", "vm start",
                                                "helper tunnelStart", "cloud active"}));
  f_.agent->report({AgentManager::State::running});
  EXPECT_EQ(state.runState(), RunState::serving);

  // Running already: a second autostart starts nothing.
  journal_.clear();
  state.maybeAutostartAgent();
  EXPECT_EQ(journal_, std::vector<std::string>{});
}

TEST_F(AppStateHostingTest, QuittingStopsTheAgentAndTheRunnerAndLeavesTheTunnelUp) {
  auto& state = make();
  state.restore();
  settle([&] { return noted("cloud active"); });
  journal_.clear();
  state.stopForQuit();
  sync();
  EXPECT_EQ(journal_, (std::vector<std::string>{"agent stop", "vm stop", "engine stop tessal-app1",
                                                "engine stop tessal-caddy"}));
  EXPECT_TRUE(state.tunnelUp());
}

// The app's own Quit: the apps stop off the loop while the status says so,
// then the app ends, once; the tunnel stays up. A second Quit meanwhile
// changes nothing, and the signal path's stop after it stops nothing again.
TEST_F(AppStateHostingTest, QuitStopsTheAppsWhileTheStatusSaysSoThenEndsTheApp) {
  auto& state = make();
  state.restore();
  settle([&] { return noted("cloud active"); });
  f_.agent->report({AgentManager::State::running});
  journal_.clear();
  int exits = 0;
  state.exitApp = [&] { ++exits; };
  f_.scheduler.realThreads = true;
  engine_.holdStops = true;

  state.quit();
  state.quit();
  ASSERT_TRUE(engine_.stopReached.try_acquire_for(testsupport::scaled(10s)));
  f_.scheduler.runPending();
  EXPECT_TRUE(state.appsStopping());
  EXPECT_EQ(state.hostingVerdict().title, "Stopping your apps…");
  EXPECT_EQ(state.hostingVerdict().detail, "They come back the next time hosting starts.");
  EXPECT_EQ(exits, 0);
  engine_.holdStops = false;
  engine_.stopGoesOn.release();

  settle([&] { return exits > 0; });
  state.stopForQuit();
  sync();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(journalWithEngineRunsSorted(),
            (std::vector<std::string>{"agent stop", "vm stop", "engine stop tessal-app1", "engine stop tessal-caddy",
                                      "agent stop", "vm stop"}));
  EXPECT_FALSE(state.appsStopping());
  EXPECT_TRUE(state.tunnelUp());
}

// Quit while paused: nothing more to stop, the app ends at once; the next
// start brings the apps back before the agent comes up.
TEST_F(AppStateHostingTest, QuitDuringAPauseEndsAndTheNextStartBringsTheAppsBack) {
  quitWhilePaused();
  EXPECT_EQ(journal_, (std::vector<std::string>{"agent stop", "vm stop"}));

  journal_.clear();
  auto& next = make();
  next.restore();
  settle([&] { return noted("cloud active"); });
  EXPECT_EQ(journal_, (std::vector<std::string>{"vm start", "engine start tessal-app1", "engine start tessal-caddy",
                                                "cloud install-token", "agent start", "helper tunnelStart",
                                                "cloud active"}));
  EXPECT_TRUE(engine_.running("tessal-app1"));
}

// The engine goes away while paused: Resume leaves the apps paused and
// says why (they are all still there: nothing was removed, and the agent
// is not started to make them anew); once the engine is back, Resume
// brings them back.
TEST_F(AppStateHostingTest, AnEngineGoneWhilePausedKeepsTheAppsPausedWithAClearMessage) {
  auto& state = upThenPaused();

  engine_.answering = false;
  state.togglePause();
  settle([&] { return state.appsError().has_value(); });
  EXPECT_EQ(state.runState(), RunState::paused);
  const std::string said =
      "Docker Engine does not answer, so your apps stay paused. They are all still there: start Docker Engine, "
      "then choose Resume.";
  EXPECT_EQ(state.hostingVerdict(), (HostingVerdict{"Paused", said, VerdictTone::warning}));
  EXPECT_EQ(journal_, std::vector<std::string>{});
  for (const auto& request : engine_.requests()) EXPECT_FALSE(request.starts_with("DELETE")) << request;

  engine_.answering = true;
  state.togglePause();
  settle([&] { return noted("cloud active"); });
  EXPECT_EQ(state.appsError(), std::nullopt);
  EXPECT_EQ(journal_, (std::vector<std::string>{"engine start tessal-app1", "engine start tessal-caddy",
                                                "cloud install-token", "agent start", "vm start",
                                                "helper tunnelStart", "cloud active"}));
}

// Signing out stops the apps as a pause does.
TEST_F(AppStateHostingTest, SigningOutStopsTheApps) {
  auto& state = make();
  state.restore();
  settle([&] { return noted("cloud active"); });
  state.signOut("test", false);
  settle([&] { return !engine_.running("tessal-caddy"); });
  EXPECT_FALSE(engine_.running("tessal-app1"));
  EXPECT_TRUE(engine_.running("theirs"));
}

TEST_F(AppStateHostingTest, TheAgentAndTheTunnelGetTheEnrolmentsValues) {
  auto& state = make();
  f_.vm->gateway = "172.17.0.1";
  state.restore();
  settle([&] { return noted("cloud active"); });

  ASSERT_EQ(f_.agent->starts.size(), 1u);
  const auto& agent = f_.agent->starts[0];
  EXPECT_EQ(agent.apiBaseURL, cloud_->url());
  EXPECT_EQ(agent.deviceId, "device-0");
  EXPECT_EQ(agent.installToken, "install-device-0");
  EXPECT_EQ(agent.wireguardIP, "10.137.0.7");
  EXPECT_EQ(agent.registryURL, AppConfig::templateRegistryURL());
  EXPECT_TRUE(agent.registryURL.starts_with("https://"));
  EXPECT_EQ(agent.dockerSocketPath, "/nonexistent/tessal-docker.sock");
  EXPECT_EQ(agent.hostGatewayIP, "172.17.0.1");
  EXPECT_EQ(state.agentStartedGateway, "172.17.0.1");

  auto requests = helper_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto start = helperkit::decodeRequest(requests[0]);
  ASSERT_TRUE(start && start->tunnel);
  const auto& t = *start->tunnel;
  auto helpers = f_.places.places().bundleHelpers();
  EXPECT_EQ(t.privateKeyBase64, testing::enrolledAsDevice0().wgPrivateKey);
  EXPECT_EQ(t.address, "10.137.0.7");
  EXPECT_EQ(t.peerPublicKeyBase64, testing::enrolledAsDevice0().serverPublicKey);
  EXPECT_EQ(t.endpointHost, "127.0.0.1");
  EXPECT_EQ(t.endpointPort, 51820);
  EXPECT_EQ(t.allowedIPs, "10.137.0.1/32");
  EXPECT_EQ(t.gatewayIP, "10.137.0.1");
  EXPECT_EQ(t.wireguardGoPath, (helpers / "wireguard-go").string());
  EXPECT_EQ(t.tunsealPath, (helpers / "tunseal").string());
}

TEST_F(AppStateHostingTest, TheHelpersAnswerSetsTheTunnelState) {
  struct Row {
    const char* name;
    std::string reply;
    bool up;
    bool confirmedDown;
    std::optional<std::string> error;
  } rows[] = {
      {"up", testing::kTunnelUpReply, true, false, std::nullopt},
      {"down without a complaint", R"({"id":"x","ok":true,"tunnel":{"up":false}})", false, true, std::nullopt},
      {"refused", R"({"id":"x","ok":false,"error":"caller not authorized"})", false, false, "caller not authorized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    helper_.reply(row.reply);
    auto& state = make();
    state.startTunnel();
    EXPECT_TRUE(state.tunnelStartInFlight);
    settle([&] { return state.tunnelStartAttempted; });
    EXPECT_FALSE(state.tunnelStartInFlight);
    EXPECT_EQ(state.tunnelUp(), row.up);
    EXPECT_EQ(state.tunnelConfirmedDown(), row.confirmedDown);
    EXPECT_EQ(state.tunnelError(), row.error);
  }
}

TEST_F(AppStateHostingTest, WithoutBothToolsTheHelperIsNeverAsked) {
  auto helpers = f_.places.places().bundleHelpers();
  struct Row {
    const char* name;
    std::function<void()> spoil;
  } rows[] = {
      {"no tunseal", [&] { fs::remove(helpers / "tunseal"); }},
      {"no wireguard-go", [&] { fs::remove(helpers / "wireguard-go"); }},
      {"tunseal not executable", [&] { fs::permissions(helpers / "tunseal", fs::perms::owner_read); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* tool : {"wireguard-go", "tunseal"}) {
      testing::writeExecutable(helpers / tool, "#!/bin/sh\nexit 0\n");
    }
    row.spoil();
    auto& state = make();
    state.startTunnel();
    settle([&] { return state.tunnelStartAttempted; });
    EXPECT_EQ(state.tunnelError(), "WireGuard-Tools nicht im App-Bundle");
    EXPECT_FALSE(state.tunnelStartInFlight);
    EXPECT_FALSE(state.tunnelUp());
  }
  EXPECT_EQ(helper_.requests(), std::vector<std::string>{});
}

// A session revoked while its access token still looks fresh shows only
// in the install token's refusal: what the start began stops again, and
// nothing else starts.
TEST_F(AppStateHostingTest, ARevokedSessionStopsTheAgentStartForGood) {
  cloud_->call("POST", "/rest-reply",
               {{"method", "POST"}, {"path", "/devices/device-0/install-token"}, {"status", 401},
                {"body", R"({"message":"expired"})"}});
  revokeTheRefreshToken();
  auto& state = make();
  state.restore();
  settle([&] { return state.runState() == RunState::error && !engine_.running("tessal-caddy"); });
  EXPECT_TRUE(state.sessionExpired());
  EXPECT_EQ(state.agentError(), "Session expired — sign in again to resume hosting.");
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  settle([&] { return !state.appsStopping(); });
  EXPECT_EQ(journal_, (std::vector<std::string>{"vm start", "cloud install-token", "helper tunnelStop", "vm stop",
                                                "engine stop tessal-app1", "engine stop tessal-caddy"}));
  EXPECT_TRUE(engine_.running("theirs"));
  EXPECT_EQ(state.hostingVerdict().detail,
            "Hosting can't start until you sign in. This computer stays set up, so hosting starts as soon as you do.");
  for (int i = 0; i < 6; ++i) {
    f_.scheduler.advance(5s);
    QTest::qWait(20);
  }
  EXPECT_TRUE(f_.agent->starts.empty());

  // Signed out meanwhile: nothing to start the agent with.
  state.signOut("test", false);
  state.startAgent();
  settle([&] { return state.agentError() == "Session expired — sign in again to resume hosting."; });
  EXPECT_TRUE(f_.agent->starts.empty());
}

// The session's refresh is refused at launch after a Quit while hosting:
// nothing of hosting starts (no runner, app, proxy, agent or tunnel, nor
// the poll), the tunnel the Quit left up stops, and the status says so
// without claiming that nothing runs (the keep-awake still holds). The
// sign-in brings it all up, the apps the last Quit stopped first.
TEST_F(AppStateHostingTest, ASessionRevokedAtLaunchStartsNothingUntilTheSignIn) {
  quitWhileHosting();
  journal_.clear();
  const size_t engineAsked = engine_.requests().size();
  revokeTheRefreshToken();
  SessionStore(f_.secrets).save({"access-2", "refresh-2", f_.scheduler.wallNow() + 100s, {"user-1", std::nullopt}});

  auto& state = make();
  state.restore();
  settle([&] { return state.sessionExpired() && noted("helper tunnelStop"); });
  EXPECT_EQ(journal_, std::vector<std::string>{"helper tunnelStop"});
  EXPECT_FALSE(state.tunnelUp());
  EXPECT_EQ(f_.inhibitor->holds().size(), 1u);
  journal_.clear();
  expectNothingStartsForAMinute(engineAsked);
  EXPECT_FALSE(engine_.running("tessal-caddy"));
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  EXPECT_EQ(state.hostingVerdict(),
            (HostingVerdict{"Sign in again",
                            "Hosting can't start until you sign in. This computer stays set up, so hosting starts "
                            "as soon as you do.",
                            VerdictTone::warning}));
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::attention);

  signInAndSeeHostingComeUp(state);
  EXPECT_FALSE(state.sessionExpired());
  f_.agent->report({AgentManager::State::running});
  EXPECT_EQ(state.runState(), RunState::serving);
}

// A Resume that finds the session revoked leaves hosting down until the
// sign-in: what it started before the install token's refusal stops again,
// the tunnel too, and once the revocation is known a Resume starts nothing.
TEST_F(AppStateHostingTest, AResumeWithTheSessionRevokedLeavesHostingDownUntilTheSignIn) {
  auto& state = upThenPaused();
  cloud_->call("POST", "/rest-queue",
               {{"method", "POST"},
                {"path", "/devices/device-0/install-token"},
                {"replies", nlohmann::json::array({{{"status", 401}, {"body", R"({"message":"expired"})"}}})}});
  revokeTheRefreshToken();
  state.togglePause();
  settle([&] { return state.sessionExpired() && noted("engine stop tessal-caddy") && !state.appsStopping(); });
  EXPECT_EQ(journal_, (std::vector<std::string>{"engine start tessal-app1", "engine start tessal-caddy",
                                                "cloud install-token", "helper tunnelStop", "vm stop",
                                                "engine stop tessal-app1", "engine stop tessal-caddy"}));
  EXPECT_FALSE(state.tunnelUp());
  EXPECT_EQ(state.hostingVerdict().title, "Sign in again");

  journal_.clear();
  state.togglePause();  // paused again
  settle([&] { return noted("cloud paused") && noted("helper tunnelStop"); });
  journal_.clear();
  const size_t engineAsked = engine_.requests().size();
  state.togglePause();
  settle([&] { return noted("helper tunnelStop"); });  // stopped already: no harm
  journal_.clear();
  expectNothingStartsForAMinute(engineAsked);
  EXPECT_EQ(state.hostingVerdict().title, "Sign in again");

  signInAndSeeHostingComeUp(state);
}

// An agent that fails while hosting runs, its retry refused for a revoked
// session: the tunnel stops with it, and the watchdog, still turning, does
// not bring it back before the sign-in.
TEST_F(AppStateHostingTest, ARetryThatFindsTheSessionRevokedStopsTheTunnelUntilTheSignIn) {
  auto& state = servingThenRevoked();
  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"});
  f_.scheduler.advance(3s);
  settle([&] { return state.sessionExpired() && noted("helper tunnelStop"); });
  EXPECT_EQ(journal_, (std::vector<std::string>{"cloud install-token", "helper tunnelStop"}));
  EXPECT_FALSE(state.tunnelUp());

  journal_.clear();
  for (int i = 0; i < 12; ++i) {  // four minutes of watchdog ticks
    f_.scheduler.advance(20s);
    settle([] { return true; });
  }
  EXPECT_EQ(journal_, std::vector<std::string>{});
  EXPECT_FALSE(state.tunnelUp());
}

// A restart of hosting that finds the session revoked leaves the tunnel
// stopped and starts nothing after the agent's refused start (no runner, no
// tunnel racing the stop), until the sign-in.
TEST_F(AppStateHostingTest, ARestartThatFindsTheSessionRevokedStartsNothingAfterTheAgent) {
  auto& state = servingThenRevoked();
  state.restartHosting();
  f_.agent->report({AgentManager::State::stopped});  // as the real manager's stop does
  settle([&] {
    f_.scheduler.advance(1s);
    return state.sessionExpired() && !state.isRestartingHosting();
  });
  for (int i = 0; i < 6; ++i) {
    f_.scheduler.advance(10s);
    settle([] { return true; });
  }
  EXPECT_EQ(journal_, (std::vector<std::string>{"agent stop", "vm stop", "helper tunnelStop", "cloud install-token",
                                                "helper tunnelStop"}));
  EXPECT_FALSE(state.tunnelUp());
}

TEST_F(AppStateHostingTest, AFailedStateReportBecomesTheAgentError) {
  cloud_->call("POST", "/rest-reply",
               {{"method", "PATCH"}, {"path", "/devices/device-0/state"}, {"status", 500},
                {"body", R"({"message":"db down"})"}});
  auto& state = make();
  state.restore();
  settle([&] { return state.agentError().has_value(); });
  EXPECT_EQ(state.agentError(), "Status (active) nicht gesetzt: db down");
}

}  // namespace
}  // namespace tessal::app

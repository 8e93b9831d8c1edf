#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "AppState/app_state.h"
#include "Stack/agent_ipc_client.h"
#include "macapp/Sources/HelperKit/messages.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstances = "GET /devices/device-0/v2/instances";
constexpr const char* kDomains = "GET /devices/device-0/v2/domains";
constexpr const char* kTraffic = "GET /devices/device-0/traffic";
constexpr const char* kBilling = "GET /billing/usage";
constexpr const char* kRefresh = "POST /auth/v1/token";

// The fake cloud knows "device-0" from its start.
// A signed-in, enrolled computer whose hosting comes up on restore (and
// with it the poll), against the fake cloud and a scripted helper, on
// virtual time. A round of the poll has ended when its 6 s sleep begins.
class AppStatePollTest : public testing::CloudAppStateTest {
 protected:
  void SetUp() override {
    CloudAppStateTest::SetUp();
    if (IsSkipped()) return;
    helper_.reply(testing::kTunnelUpReply);
    // Online, the reachability probe pauses 20 s, not 6 s as the poll.
    connectivity_.emplace("TESSAL_CONNECTIVITY_URL", (cloud_->url() + "/connectivity").c_str());
    reply("GET", "/connectivity", 204, "");
    for (const char* tool : {"wireguard-go", "tunseal"}) {
      testing::writeExecutable(f_.places.places().bundleHelpers() / tool, "#!/bin/sh\nexit 0\n");
    }
    storeSession(3600s);
    EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
    f_.scheduler.onTimerAdded = [this](ContinuousClock::time_point deadline) {
      sleeps_.push_back({f_.scheduler.continuousNow(), deadline});
    };
  }

  AppState& make() {
    sleeps_.clear();
    auto& state = f_.make(config_);
    state.minimizeToMenuBar = [this] { ++windowsClosed_; };
    return state;
  }

  // Restores the state and waits for the poll's first round to end.
  AppState& start() {
    auto& state = make();
    state.restore();
    awaitRoundEnd();
    return state;
  }

  // A 6 s sleep begun now: other loops sleep for other times.
  bool pollSleepsFromNow() {
    auto now = f_.scheduler.continuousNow();
    return std::ranges::find(sleeps_, Sleep{now, now + 6s}) != sleeps_.end();
  }

  void awaitRoundEnd() {
    settle([&] { return pollSleepsFromNow(); });
  }

  void nextRound() {
    f_.scheduler.advance(6s);
    awaitRoundEnd();
  }

  bool helperGot(const std::string& method) {
    auto requests = helper_.requests();
    return std::ranges::any_of(requests, [&](const std::string& line) {
      auto decoded = helperkit::decodeRequest(line);
      return decoded && decoded->method == method;
    });
  }

  testsupport::TempDir dir_;
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  testing::ScopedEnv helperSocket_{"TESSAL_HELPER_SOCKET", helperPath_.c_str()};
  testing::ScriptedHelper helper_{helperPath_};
  std::optional<testing::ScopedEnv> connectivity_;
  using Sleep = std::pair<ContinuousClock::time_point, ContinuousClock::time_point>;  // from, until
  std::vector<Sleep> sleeps_;
  int windowsClosed_ = 0;
};

TEST_F(AppStatePollTest, EachRoundAsksForHostingTheDeviceListEveryFifthAndTrafficEveryFiftieth) {
  auto& state = start();
  EXPECT_EQ(state.instances().size(), 1u);
  ASSERT_EQ(state.domains().size(), 1u);
  EXPECT_EQ(state.domains()[0].domain, "blog.cloud.localhost");
  ASSERT_TRUE(state.traffic());
  EXPECT_EQ(state.traffic()->totalTx, 2000);
  ASSERT_TRUE(state.usage());
  EXPECT_EQ(state.usage()->plan.includedTrafficGb, 100);

  for (size_t round = 0; round <= 51; ++round) {
    if (round > 0) nextRound();
    ASSERT_EQ(requestsTo(kInstances), round + 1) << "round " << round;
    ASSERT_EQ(requestsTo(kDomains), round + 1) << "round " << round;
    ASSERT_EQ(requestsTo(kDevices), round / 5 + 1) << "round " << round;
    ASSERT_EQ(requestsTo(kTraffic), round / 50 + 1) << "round " << round;
    ASSERT_EQ(requestsTo(kBilling), round / 50 + 1) << "round " << round;
  }

}

TEST_F(AppStatePollTest, TrafficIsFetchedAtMostOnceAMinuteUnlessForced) {
  auto& state = start();
  ASSERT_EQ(requestsTo(kTraffic), 1u);
  auto load = [&](bool force, size_t expected) {
    auto done = state.loadTraffic(force);
    settle([&] { return done.done(); });
    EXPECT_EQ(requestsTo(kTraffic), expected) << "force " << force;
    EXPECT_EQ(requestsTo(kBilling), expected) << "force " << force;
  };
  f_.scheduler.advance(1s);
  load(true, 2);
  f_.scheduler.advance(59s);
  load(false, 2);
  f_.scheduler.advance(1s);
  load(false, 3);
}

// A list fetched well that lacks this computer, an empty one included.
class AppStatePollTearDownTest : public AppStatePollTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AppStatePollTearDownTest, ADeviceListWithoutThisComputerTearsItDownAndSignsOut) {
  fs::path keys = f_.places.places().agentDataFolder() / "user-keys.d";
  fs::create_directories(keys);
  std::ofstream(keys / "admin.pub") << "ssh-ed25519 AAAA admin\n";
  reply("GET", "/devices", 200, GetParam());
  auto& state = make();
  state.restore();
  settle([&] { return state.status() == AuthStatus::signedOut; });
  settle([&] { return helperGot("tunnelStop"); });

  EXPECT_FALSE(state.enrollment());
  EXPECT_FALSE(state.session());
  EXPECT_FALSE(state.errorMessage());
  EXPECT_EQ(windowsClosed_, 1);
  EXPECT_FALSE(fs::exists(f_.places.places().appFolder() / EnrollmentStore::kFileName));
  EXPECT_FALSE(fs::exists(keys));
  EXPECT_NE(std::ranges::find(f_.agent->calls, "resetState"), f_.agent->calls.end());
  EXPECT_NE(std::ranges::find(f_.vm->calls, "stop"), f_.vm->calls.end());

  // The poll ended with the device: a round now would find no session and
  // go straight back to sleep.
  f_.scheduler.advance(6s);
  EXPECT_FALSE(pollSleepsFromNow());
  f_.state.reset();  // its stores finish their writes
  EXPECT_FALSE(SessionStore(f_.secrets).load());
}

INSTANTIATE_TEST_SUITE_P(Lists, AppStatePollTearDownTest,
                         ::testing::Values("[]", R"([{"id":"device-0-other","name":"Other"}])"));

// Nothing is torn down on a list that failed, or during an account removal
// (which deletes the device in the account while it still uninstalls apps).
TEST_F(AppStatePollTest, AFailedListOrARemovalKeepsTheDevice) {
  struct Row {
    const char* what;
    int status;
    const char* body;
    bool removing;
  };
  for (Row row : {Row{"server error", 500, "{}", false}, Row{"garbage", 200, "not json", false},
                  Row{"removal", 200, "[]", true}}) {
    SCOPED_TRACE(row.what);
    reply("GET", "/devices", row.status, row.body);
    if (row.removing) RemovalMarker::write(f_.places.places(), AccountRemoval::Mode::leaveAccount);
    size_t listed = requestsTo(kDevices);
    size_t loaded = requestsTo(kInstances);
    auto& state = make();
    state.restore();
    settle([&] { return state.status() == AuthStatus::signedIn; });
    state.startHostingPolling();  // a removal keeps hosting from starting by itself
    awaitRoundEnd();
    ASSERT_EQ(requestsTo(kInstances), loaded + 1);
    EXPECT_EQ(requestsTo(kDevices), listed + (row.removing ? 0 : 1));
    EXPECT_EQ(state.status(), AuthStatus::signedIn);
    EXPECT_TRUE(state.enrollment());
    EXPECT_EQ(std::ranges::find(f_.agent->calls, "resetState"), f_.agent->calls.end());
    EXPECT_FALSE(helperGot("tunnelStop"));
    EXPECT_EQ(windowsClosed_, 0);
  }
}

// A 401 is the session's business, never a hosting error: a refresh that
// works is tried once, a revoked one marks the session expired.
TEST_F(AppStatePollTest, AnUnauthorisedAnswerRefreshesOnceAndLeavesNoHostingError) {
  struct Row {
    const char* what;
    bool revoked;
  };
  for (Row row : {Row{"refresh works", false}, Row{"refresh token revoked", true}}) {
    SCOPED_TRACE(row.what);
    f_.state.reset();  // its stores finish their writes
    storeSession(3600s);
    reply("GET", "/devices/device-0/v2/instances", 401, R"({"message":"expired"})");
    if (row.revoked) reply("POST", "/auth/v1/token", 400, R"({"error":"invalid_grant"})");
    size_t refreshes = requestsTo(kRefresh);
    auto& state = start();
    EXPECT_EQ(requestsTo(kRefresh), refreshes + 1);
    EXPECT_FALSE(state.hostingError());
    EXPECT_EQ(state.sessionExpired(), row.revoked);
    EXPECT_TRUE(state.instances().empty());
  }
}

// A session that expires while hosting runs stops nothing: the agent and
// the tunnel go on, and the verdict says so instead of "paused".
TEST_F(AppStatePollTest, ASessionThatExpiresWhileHostingRunsStopsNothingAndSaysSo) {
  auto& state = start();
  f_.agent->report({AgentManager::State::running, ""});
  ASSERT_FALSE(state.sessionExpired());
  reply("GET", "/devices/device-0/v2/instances", 401, R"({"message":"expired"})");
  reply("POST", "/auth/v1/token", 400, R"({"error":"invalid_grant"})");
  nextRound();
  ASSERT_TRUE(state.sessionExpired());
  EXPECT_EQ(std::ranges::count(f_.agent->calls, std::string("stop")), 0);
  EXPECT_FALSE(helperGot("tunnelStop"));
  const HostingVerdict verdict = state.hostingVerdict();
  EXPECT_EQ(verdict.title, "Sign in again");
  EXPECT_EQ(verdict.detail,
            "Your apps keep running. Until you sign in, Tessal can't refresh what it shows here or restart hosting "
            "if it stops.");
  EXPECT_EQ(state.sessionExpiredText().toStdString(), verdict.detail);
}

// Tessal's service stops answering while the network stays up: the verdict
// names the service, not a missing internet; only a lost network is "Offline".
TEST_F(AppStatePollTest, ACloudThatStopsAnsweringOnAWorkingNetworkIsNotCalledOffline) {
  auto& state = start();
  ASSERT_TRUE(state.isOnline());
  cloud_.reset();  // nothing answers on its port any more
  // Virtual time runs on while the real loop carries the failing probes.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        f_.scheduler.advance(1s);
        return !state.isOnline();
      },
      10000));
  EXPECT_TRUE(state.networkUp());
  HostingVerdict verdict = state.hostingVerdict();
  EXPECT_EQ(verdict.title, "Can't reach Tessal");
  EXPECT_EQ(verdict.detail,
            "This computer's network is up, but Tessal's service can't be reached right now. Tessal keeps trying.");

  f_.path->deliver(false);
  f_.scheduler.runPending();
  verdict = state.hostingVerdict();
  EXPECT_EQ(verdict.title, "Offline");
  EXPECT_EQ(verdict.detail, "This computer has no internet, so your apps aren't reachable right now.");
}

// The running agent's link as the agent reports it on its socket: still
// connecting since the poll began, it is said to be unreachable only once it
// has been so for a minute by the agent's own time of the change (the
// first dials after a start, or a cloud's brief restart, say nothing); a
// refusal is said at once, and a connected link clears both.
TEST_F(AppStatePollTest, ALinkThatDoesNotConnectIsCalledUnreachableAfterAMinute) {
  auto& state = start();
  f_.agent->report({AgentManager::State::running, ""});
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(f_.scheduler.wallNow().time_since_epoch()).count();
  std::mutex mu;
  std::string link;
  fs::create_directories(f_.places.places().agentDataFolder());
  testing::ScriptedUnixServer agent(AgentIPCClient::defaultSocketPath(f_.places.places()), [&](const std::string&) {
    std::lock_guard lock(mu);
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"cloud_link\":" + link + "}";
  });
  auto linkOf = [&](const char* state, int status) {
    return nlohmann::json{{"state", state}, {"http_status", status}, {"since", since}}.dump();
  };
  struct Row {
    const char* name;
    std::string link;
    int rounds;
    std::optional<int> refusal, unreachable;
    const char* verdict;  // its title: the rest of hosting is still coming up here
  } rows[] = {
      {"connecting through the first rounds", linkOf("connecting", 0), 9, std::nullopt, std::nullopt, "Starting up…"},
      {"connecting a minute on, its dials answered 502", linkOf("connecting", 502), 1, std::nullopt, 502,
       "Can't reach Tessal"},
      {"refused", linkOf("refused", 401), 1, 401, std::nullopt, "Needs attention"},
      {"connected", linkOf("connected", 0), 1, std::nullopt, std::nullopt, "Starting up…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu);
      link = row.link;
    }
    for (int round = 0; round < row.rounds; ++round) {
      nextRound();
      if (round + 1 < row.rounds) EXPECT_EQ(state.cloudUnreachable(), std::nullopt) << "round " << round;
    }
    EXPECT_EQ(state.cloudLinkRefusal(), row.refusal);
    EXPECT_EQ(state.cloudUnreachable(), row.unreachable);
    EXPECT_EQ(state.hostingVerdict().title, row.verdict);
  }
}

// Other failures show their text until a good load; the last good lists stay.
TEST_F(AppStatePollTest, AFailedLoadShowsItsTextAndKeepsTheLastGoodLists) {
  auto& state = start();
  ASSERT_EQ(state.domains().size(), 1u);
  struct Row {
    int status;
    const char* body;
    const char* text;
  };
  for (Row row : {Row{500, "{}", "Server error (HTTP 500)."}, Row{200, "[{]", "Couldn't read the server response."}}) {
    reply("GET", "/devices/device-0/v2/domains", row.status, row.body);
    nextRound();
    EXPECT_EQ(state.hostingError(), row.text);
    EXPECT_EQ(state.domains().size(), 1u);
    EXPECT_EQ(state.instances().size(), 1u);
  }
  reply("GET", "/devices/device-0/v2/domains", 200, "[]");
  nextRound();
  EXPECT_FALSE(state.hostingError());
  EXPECT_TRUE(state.domains().empty());
}

// Ports of no listener are dangling; ports no domain really binds (none, 0,
// negative, beyond 65535) are never probed nor marked.
TEST_F(AppStatePollTest, ADomainsPortWithNothingListeningIsDanglingUntilAListenerAppears) {
  testsupport::ReservedPort held;  // bound, not listening: connections are refused
  ASSERT_NE(held.port(), 0);
  const int port = held.port();
  auto domains = nlohmann::json::array();
  for (nlohmann::json bound : {nlohmann::json(), nlohmann::json(0), nlohmann::json(-1), nlohmann::json(70000),
                               nlohmann::json(port)}) {
    std::string name = "d" + std::to_string(domains.size());
    nlohmann::json domain{{"id", name}, {"domain", name + ".example"}};
    if (!bound.is_null()) domain["bound_local_port"] = bound;
    domains.push_back(domain);
  }
  reply("GET", "/devices/device-0/v2/domains", 200, domains.dump());
  auto& state = start();
  EXPECT_EQ(state.danglingLocalPorts(), std::set<int>{port});

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = testsupport::ipv4Address("127.0.0.1", port);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  nextRound();
  EXPECT_EQ(state.danglingLocalPorts(), std::set<int>{});

  listener = UniqueFd();
  nextRound();
  EXPECT_EQ(state.danglingLocalPorts(), std::set<int>{port});
  reply("GET", "/devices/device-0/v2/domains", 200, "[]");
  nextRound();
  EXPECT_EQ(state.danglingLocalPorts(), std::set<int>{});
}

}  // namespace
}  // namespace tessal::app

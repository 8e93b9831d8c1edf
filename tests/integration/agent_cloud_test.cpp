// The agent process with the fake cloud (tests/cloud) and no Docker engine:
// the device token that the websocket sessions carry (also after the agent
// is set up as another device), the link's state as the local API tells it,
// and a shutdown while the cloud holds a request.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "tests/integration/agent_process.h"
#include "tests/integration/fake_cloud.h"
#include "common/json.h"
#include "common/unixhttp.h"
#include "tests/support/program_runner.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::AgentProcess;
using testing::FakeCloud;
using testing::scaled;

constexpr const char* kRefreshPath = "/auth/device/refresh";
// The agent's own bound on waiting for its tasks at shutdown.
constexpr auto kShutdownBound = 5s;

class AgentCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "TESSAL_AGENT_BIN not set";
    bin_ = bin;
    ASSERT_TRUE(cloud_.problem().empty()) << cloud_.problem();
    home_ = scratch_.path() / "home";
    fs::create_directories(dataDir());
    writeConfig("dev-cloud", "install-token-1");
  }

  fs::path dataDir() const { return home_ / "Library" / "Application Support" / "tessal"; }

  // agent.yml as the app writes it when it sets this computer up as a device.
  void writeConfig(std::string_view deviceId, std::string_view installToken) {
    testsupport::writeText(dataDir() / "agent.yml",
                           fmt::format("server:\n  url: {}\n  deviceId: {}\n  authToken: {}\n"
                                       "ingress:\n  disabled: true\n",
                                       cloud_.url(), deviceId, installToken));
  }

  void TearDown() override {
    if (HasFailure()) {
      if (agent_) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
      std::cerr << "fake cloud stderr:\n" << cloud_.stderrText() << '\n';
    }
  }

  void startAgent() {
    agent_.emplace(bin_,
                   std::vector<std::string>{"--docker-socket", (scratch_.path() / "no-engine.sock").string()},
                   AgentProcess::Env{{"HOME", home_.string()},
                                     {"TESSAL_CREDENTIALS_DIR", (scratch_.path() / "credentials").string()},
                                     {"TESSAL_LOG_LEVEL", std::nullopt},
                                     {"DOCKER_HOST_SOCKET", std::nullopt},
                                     {"TESSAL_HOST_GATEWAY", std::nullopt},
                                     {"TESSAL_LAUNCHCTL", (scratch_.path() / "no-launchctl").string()}});
    ASSERT_TRUE(agent_->started());
  }

  // Polls the cloud's state until `condition` holds, keeping the agent's
  // standard error drained.
  template <class F>
  bool cloudUntil(F condition, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    for (;;) {
      if (condition(cloud_.state())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)agent_->waitForLine("\n", 20ms);
    }
  }

  // "cloud_link" of the local API's status, through the agent's socket; null
  // while the socket does not answer.
  ordered_json cloudLink() {
    unixhttp::Client api((dataDir() / "agent-v2.sock").string(), unixhttp::Options{.host = "agent"});
    auto reply = api.send({.method = "GET", .target = "/v1/system/status"});
    if (!reply || reply->status != 200) return nullptr;
    auto doc = json::parse(reply->body);
    return doc ? (*doc)["cloud_link"] : ordered_json();
  }

  // Polls the local API until the link is in this state, keeping the
  // agent's standard error drained.
  bool linkUntil(std::string_view state, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    for (;;) {
      ordered_json link = cloudLink();
      if (link.is_object() && link.value("state", "") == state) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      (void)agent_->waitForLine("\n", 20ms);
    }
  }

  // Token refreshes the cloud was asked for.
  size_t refreshes() {
    const ordered_json state = cloud_.state();
    size_t n = 0;
    for (const auto& r : state["rest"]) n += r["path"] == kRefreshPath ? 1 : 0;
    return n;
  }
  // Dials the agent logged as refused with 401.
  size_t refusedDials() const {
    const std::string text = agent_->stderrText();
    size_t n = 0;
    for (size_t at = text.find("ws dial: 401"); at != std::string::npos; at = text.find("ws dial: 401", at + 1)) ++n;
    return n;
  }

  FakeCloud cloud_;
  testsupport::TempDir scratch_;
  std::string bin_;
  fs::path home_;
  std::optional<AgentProcess> agent_;
};

TEST_F(AgentCloudTest, AfterATokenRefreshTheNextSessionDialsWithTheNewToken) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  // The install token was exchanged for "device-token-1", which the refresh
  // at start trades for "device-token-refreshed"; the cloud then refuses
  // the old one.
  ASSERT_TRUE(agent_->waitForLine("device token refreshed", scaled(15s)));
  ASSERT_TRUE(cloudUntil([](const ordered_json& s) { return !s["connections"].empty(); }, 15s));

  size_t before = cloud_.state()["connections"].size();
  cloud_.call("POST", "/kill");
  ASSERT_TRUE(cloudUntil([&](const ordered_json& s) { return s["connections"].size() > before; }, 15s));
  const ordered_json next = cloud_.state()["connections"][before];
  EXPECT_EQ(next["authorization"], "Bearer device-token-refreshed");
  EXPECT_EQ(next["query"]["token"], "device-token-refreshed");
  for (const auto& refused : cloud_.state()["unauthorised"]) {
    EXPECT_NE(refused["authorization"], "Bearer device-token-refreshed");
  }

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

// The computer set up again as another device (a second run, another
// account): the agent's next start must speak for the new device only.
TEST_F(AgentCloudTest, SetUpAsAnotherDeviceTheAgentDialsWithThatDevicesToken) {
  // Each exchange hands out its device's own token; refreshes fail, so each
  // token stays the one handed out.
  cloud_.call("POST", "/rest-queue",
              {{"method", "POST"},
               {"path", "/auth/rpi-device"},
               {"replies", ordered_json::array({{{"status", 200}, {"body", R"({"device_token":"token-of-dev-a"})"}},
                                                {{"status", 200}, {"body", R"({"device_token":"token-of-dev-b"})"}}})}});
  cloud_.call("POST", "/rest-reply", {{"method", "POST"}, {"path", kRefreshPath}, {"status", 503}, {"body", ""}});
  writeConfig("dev-a", "install-a");
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloudUntil([](const ordered_json& s) { return !s["connections"].empty(); }, 15s));
  EXPECT_EQ(cloud_.state()["connections"][0]["authorization"], "Bearer token-of-dev-a");
  ASSERT_TRUE(linkUntil("connected", 15s));
  agent_->signal(SIGTERM);
  ASSERT_EQ(agent_->waitExit(scaled(10s)), 0);

  // The device token of dev-a is still one the cloud accepts: only the agent
  // can keep it from speaking for dev-b.
  writeConfig("dev-b", "install-b");
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloudUntil([](const ordered_json& s) { return s["connections"].size() == 2; }, 15s));
  const ordered_json state = cloud_.state();
  EXPECT_EQ(state["connections"][1]["authorization"], "Bearer token-of-dev-b");
  EXPECT_EQ(state["connections"][1]["query"]["token"], "token-of-dev-b");
  std::vector<std::pair<std::string, std::string>> exchanged;  // device id, install token
  for (const auto& r : state["rest"]) {
    if (r["path"] != "/auth/rpi-device") continue;
    auto body = json::parse(r["body"].get<std::string>());
    ASSERT_TRUE(body);
    exchanged.emplace_back((*body)["device_id"].get<std::string>(), (*body)["install_token"].get<std::string>());
  }
  EXPECT_EQ(exchanged, (std::vector<std::pair<std::string, std::string>>{{"dev-a", "install-a"},
                                                                          {"dev-b", "install-b"}}));
  EXPECT_TRUE(state["unauthorised"].empty()) << state["unauthorised"];
  ASSERT_TRUE(agent_->waitForLine("stored device token is for another device; dropping it", scaled(5s)));
  ASSERT_TRUE(linkUntil("connected", 15s));

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

// A link the cloud refuses for its token, and whose token refresh it
// refuses too, is told to the app as such, and no longer once the cloud
// takes the token.
TEST_F(AgentCloudTest, ARefusedDialShowsInTheLocalStatusUntilADialSucceeds) {
  // The install token cannot be exchanged: the link dials with the install
  // token itself, which the cloud refuses.
  cloud_.call("POST", "/rest-reply", {{"method", "POST"}, {"path", "/auth/rpi-device"}, {"status", 401}, {"body", ""}});
  cloud_.call("POST", "/rest-reply", {{"method", "POST"}, {"path", kRefreshPath}, {"status", 401}, {"body", ""}});
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(linkUntil("refused", 15s));
  const ordered_json refused = cloudLink();
  EXPECT_EQ(refused["http_status"], 401);
  EXPECT_FALSE(cloud_.state()["unauthorised"].empty());
  EXPECT_TRUE(agent_->waitForLine("ws dial: 401 Unauthorized", scaled(5s)));
  // Confirmed by a refresh after the refused dial, besides the one at start.
  EXPECT_GE(refreshes(), 2u);

  cloud_.acceptToken("install-token-1");
  ASSERT_TRUE(linkUntil("connected", 15s));
  EXPECT_EQ(cloudLink()["http_status"], 0);

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

// Something in front of the cloud (an auth proxy, a gateway) answers every
// upgrade with 401 while the cloud itself still refreshes the token: the
// link is connecting with the 401, never refused, and keeps the time at
// which it began connecting.
TEST_F(AgentCloudTest, A401InFrontOfACloudThatRefreshesTheTokenIsNoRefusal) {
  cloud_.call("POST", "/refuse", {{"on", true}, {"status", 401}});
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<ordered_json> seen;
  auto deadline = std::chrono::steady_clock::now() + scaled(30s);
  while (refusedDials() < 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "refused dials: " << refusedDials();
    if (ordered_json link = cloudLink(); link.is_object()) seen.push_back(link);
    (void)agent_->waitForLine("\n", 50ms);
  }
  seen.push_back(cloudLink());
  // The one at start, and one a refused dial asked for.
  EXPECT_GE(refreshes(), 2u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["state"], "connecting");
  EXPECT_EQ(seen.back()["http_status"], 401);
  for (const ordered_json& link : seen) {
    EXPECT_NE(link["state"], "refused") << link;
    if (link["state"] == "connecting") EXPECT_EQ(link["since"], seen.back()["since"]) << link;
  }

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

// A device whose token the cloud withdraws: its link, dropped, is refused
// at the next dial, and so is the refresh with the same token; only then
// is it refused.
TEST_F(AgentCloudTest, ARevokedDeviceIsRefusedOnceItsRefreshIsRefusedToo) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(agent_->waitForLine("device token refreshed", scaled(15s)));
  ASSERT_TRUE(linkUntil("connected", 15s));
  const size_t before = refreshes();

  cloud_.call("POST", "/revoke-token", {{"token", "device-token-refreshed"}});
  cloud_.call("POST", "/kill");
  ASSERT_TRUE(linkUntil("refused", 15s));
  EXPECT_EQ(cloudLink()["http_status"], 401);
  EXPECT_EQ(refreshes(), before + 1);
  const ordered_json state = cloud_.state();
  ASSERT_FALSE(state["unauthorised"].empty());
  EXPECT_EQ(state["unauthorised"].back()["authorization"], "Bearer device-token-refreshed");

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

TEST_F(AgentCloudTest, SigtermWhileTheCloudHoldsATokenRefreshExitsZeroWithinTheBound) {
  cloud_.call("POST", "/rest-reply", {{"method", "POST"}, {"path", kRefreshPath}, {"hold", true}});
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloudUntil(
      [](const ordered_json& s) {
        for (const auto& r : s["rest"]) {
          if (r["path"] == kRefreshPath) return true;
        }
        return false;
      },
      15s));

  auto asked = std::chrono::steady_clock::now();
  agent_->signal(SIGTERM);
  auto status = agent_->waitExit(kShutdownBound + scaled(3s));
  ASSERT_TRUE(status.has_value()) << "the agent did not exit within the bound";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kShutdownBound + scaled(3s));
  EXPECT_NE(agent_->stderrText().find("agent shutting down"), std::string::npos);
}

// The first argument of the first event of that name the cloud received.
std::optional<ordered_json> firstEvent(const ordered_json& state, std::string_view event) {
  for (const auto& e : state["events"]) {
    if (e["event"] == event && e.contains("args") && !e["args"].empty()) return e["args"][0];
  }
  return std::nullopt;
}

TEST_F(AgentCloudTest, FileRequestsAreAnsweredAndObservedStateListsHostServices) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cloudUntil([](const ordered_json& s) { return firstEvent(s, "agent:observed_state").has_value(); }, 20s));
  // launchctl cannot be run here: the listing is empty, not left out.
  EXPECT_EQ(firstEvent(cloud_.state(), "agent:observed_state")->value("systemd_services", ordered_json()),
            ordered_json::array());

  cloud_.call("POST", "/emit",
              {{"event", "agent:files_request"},
               {"args", ordered_json::array({ordered_json{{"request_id", "r1"}, {"instance_id", "ghost"}, {"op", "list"}}})}});
  ASSERT_TRUE(cloudUntil([](const ordered_json& s) { return firstEvent(s, "agent:files_response").has_value(); }, 15s));
  EXPECT_EQ(*firstEvent(cloud_.state(), "agent:files_response"),
            ordered_json({{"request_id", "r1"}, {"ok", false}, {"op", "list"}, {"error", "instance ghost not found"}}));

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(scaled(10s)), 0);
}

}  // namespace
}  // namespace tessal

// The stand-in cloud (tests/cloud/server.js --stand-in) as scripts/run
// starts it: its account key is a real Ed25519 key, a new device has no
// apps until its agent reports them, its install page refuses what it
// cannot do with the reason, against the real agent over the link, and it
// acts only for the person who signed in (their browser's cookie, their
// app's token, their device's own token on the link). The agent reaches no
// engine here: the page's changes only have to reach its store and come
// back in its report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/json.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/fake_cloud.h"
#include "tests/support/eventually.h"
#include "tests/support/stand_in_sign_in.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeCloud;
using testing::scaled;
using testsupport::eventually;

struct Answer {
  int status = 0;
  std::string body;
};

class StandInCloudTest : public ::testing::Test {
 protected:
  // Signs in as a person does: the browser (curl with a cookie jar) loads
  // the connect page, the app exchanges its one-time code.
  void SetUp() override {
    if (!cloud_->problem().empty()) GTEST_SKIP() << cloud_->problem();
    const auto signedIn = tt::signInToStandIn(cloud_->url(), jar(), scratch_.path());
    EXPECT_NE(signedIn.connectPage.find("The Tessal app has taken over. You can close this tab."), std::string::npos)
        << signedIn.connectPage;
    token_ = signedIn.accessToken;
    ASSERT_FALSE(token_.empty()) << "the sign-in failed";
  }
  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGTERM);
      (void)agent_->waitExit(scaled(10s));
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    }
    if (HasFailure()) std::cerr << "stand-in stderr:\n" << cloud_->stderrText() << '\n';
  }

  // curl with these arguments: the status and the body.
  Answer fetch(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}"});
    auto r = tt::runProgram(args, scratch_.path());
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {std::stoi(r.out.substr(cut + 1)), r.out.substr(0, cut)};
  }
  // One request to the stand-in as the signed-in person's app (its bearer)
  // and browser (its cookie, and the page's own origin on a form) do.
  Answer request(const std::string& method, const std::string& path, const std::string& form = "") {
    std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer " + token_, "-b", jar().string(),
                                  "-H", "Origin: " + cloud_->url(), cloud_->url() + path};
    if (!form.empty()) args.insert(args.end(), {"--data", form});
    return fetch(args);
  }
  nlohmann::json listed(const std::string& path) {
    auto answer = request("GET", path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  std::string newDevice() {
    auto made = request("POST", "/devices", R"({"name":"this computer","type":"mac"})");
    EXPECT_EQ(made.status, 201) << made.body;
    return nlohmann::json::parse(made.body, nullptr, false).value("id", "");
  }
  std::string accountKey() { return nlohmann::json::parse(request("GET", "/ssh-keys/default/public").body)["public_key"]; }

  // The real agent as this device, with the given pinned keys.
  void startAgent(const std::string& device, const std::string& pinned) {
    if (agent_) {
      agent_->signal(SIGTERM);
      ASSERT_EQ(agent_->waitExit(scaled(15s)), 0);
    }
    const fs::path data = home() / "Library/Application Support/tessal";
    fs::create_directories(data / "user-keys.d");
    fs::remove(data / "user-keys.d/default.pub");
    if (!pinned.empty()) tt::writeText(data / "user-keys.d/default.pub", pinned + "\n");
    const auto install = request("POST", "/devices/" + device + "/install-token");
    ASSERT_EQ(install.status, 200) << install.body;
    tt::writeText(data / "agent.yml", fmt::format("server:\n  url: {}\n  deviceId: {}\n  authToken: {}\n"
                                                  "ingress:\n  disabled: true\n",
                                                  cloud_->url(), device,
                                                  nlohmann::json::parse(install.body).value("token", "")));
    const size_t links = registrations();
    agent_.emplace(std::getenv("TESSAL_AGENT_BIN"),
                   std::vector<std::string>{"--docker-socket", (scratch_.path() / "no-engine.sock").string()},
                   AgentProcess::Env{{"HOME", home().string()},
                                     {"TESSAL_CREDENTIALS_DIR", (scratch_.path() / "credentials").string()},
                                     {"TESSAL_TRUST_DIR", trustDir().string()},
                                     {"DOCKER_HOST_SOCKET", std::nullopt},
                                     {"TESSAL_HOST_GATEWAY", std::nullopt}});
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(eventually([&] { return registrations() > links; }, 30s)) << "the agent did not register";
  }
  size_t registrations() {
    size_t n = 0;
    const auto state = cloud_->state();  // kept: the loop reads into it
    for (const auto& e : state["events"]) n += e["event"] == "agent:register";
    return n;
  }
  std::vector<nlohmann::json> audit() {
    std::ifstream in(home() / "Library/Application Support/tessal/audit.log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path jar() const { return scratch_.path() / "cookies"; }
  fs::path trustDir() const { return scratch_.path() / "trust.d"; }

  tt::TempDir scratch_;
  std::optional<FakeCloud> cloud_{std::in_place,
                                  std::vector<std::string>{"--stand-in", "--trust-dir", trustDir().string()}};
  std::optional<AgentProcess> agent_;
  std::string token_;
};

TEST_F(StandInCloudTest, TheAccountKeyIsAnEd25519KeyAndANewDeviceHasNothing) {
  const std::string key = accountKey();
  tt::writeText(scratch_.path() / "account.pub", key + "\n");
  auto fingerprint = tt::runProgram({"ssh-keygen", "-l", "-f", (scratch_.path() / "account.pub").string()}, scratch_.path());
  ASSERT_EQ(fingerprint.status, 0) << key << ": " << fingerprint.err;
  EXPECT_NE(fingerprint.out.find(" SHA256:"), std::string::npos) << fingerprint.out;
  EXPECT_NE(fingerprint.out.find("(ED25519)"), std::string::npos) << fingerprint.out;
  EXPECT_EQ(accountKey(), key) << "the account keeps one key";
  EXPECT_TRUE(fs::exists(trustDir() / "stand-in-registry.pub"));

  EXPECT_EQ(listed("/devices"), nlohmann::json::array());
  const std::string device = newDevice();
  for (const char* list : {"/v2/instances", "/v2/domains"}) {
    EXPECT_EQ(listed("/devices/" + device + list), nlohmann::json::array()) << list;
  }
  auto traffic = listed("/devices/" + device + "/traffic");
  EXPECT_EQ(traffic["total_rx"], 0);
  EXPECT_EQ(traffic["total_tx"], 0);
  EXPECT_EQ(request("GET", "/devices/nobody/v2/instances").status, 404);
  // The dashboard's page of the device offers the demo app too.
  auto dashboard = request("GET", "/app/devices/" + device);
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.body.find("Install</button>"), std::string::npos) << dashboard.body;
}

TEST_F(StandInCloudTest, TheInstallPageRefusesWhatItCannotDoAndTheAgentsReportDecides) {
  const std::string device = newDevice();
  const std::string form = "device=" + device;
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* verb;
    int status;
    const char* says;
  } cases[] = {
      {"an unknown device", [] {}, "install", 404, "This account has no device"},
      {"no agent on the link", [] {}, "install", 503, "not connected to the stand-in; nothing was sent"},
      {"no key pinned on the device", [&] { startAgent(device, ""); }, "install", 502,
       "The device refused the change instance.upsert: device has no pinned user keys"},
      {"the account key pinned", [&] { startAgent(device, accountKey()); }, "install", 200, "Installed the demo app as demo-"},
      {"a second install", [] {}, "install", 409, "already installed on this device (demo-"},
      {"the removal", [] {}, "remove", 200, "Removed the demo app (demo-"},
      {"a removal of nothing", [] {}, "remove", 409, "not installed on this device; there is nothing to remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_FALSE(HasFatalFailure());
    auto answer = request("POST", std::string("/app/add-template/") + c.verb,
                          std::string(c.name) == "an unknown device" ? "device=nobody" : form);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;

    // The account's view is the agent's report: the app and its address
    // exactly while it is installed.
    const bool installed = std::string(c.name) == "the account key pinned" || std::string(c.name) == "a second install";
    auto instances = listed("/devices/" + device + "/v2/instances");
    ASSERT_EQ(instances.size(), installed ? 1u : 0u) << instances.dump();
    auto domains = listed("/devices/" + device + "/v2/domains");
    ASSERT_EQ(domains.size(), installed ? 1u : 0u) << domains.dump();
    if (installed) {
      EXPECT_EQ(instances[0]["template_id"], "demo");
      EXPECT_EQ(instances[0]["desired_state"], "installed");
      EXPECT_EQ(domains[0]["domain"], "demo.localhost");
      EXPECT_EQ(domains[0]["bound_instance_id"], instances[0]["instance_id"]);
    }
    auto page = request("GET", "/app/add-template?device=" + device);
    EXPECT_NE(page.body.find(installed ? "Remove</button>" : "Install</button>"), std::string::npos) << page.body;
  }

  // The device audited the refusal and each change it applied.
  std::vector<std::string> ops;
  for (const auto& line : audit()) {
    if (line.value("op", "").starts_with("security.signed_mutation.")) {
      ops.push_back(line["op"].get<std::string>().substr(25) + " " + line.value("target", ""));
    }
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"deny_untrusted_key instance.upsert", "ok instance.upsert", "ok domain.upsert",
                                           "ok binding.upsert", "ok binding.delete", "ok domain.delete",
                                           "ok instance.delete"}));
}

// Everyone but the person signed in gets a refusal, and nothing reaches
// the device: another site's page in that person's browser, a page of
// another name for this address (DNS rebinding), another local user with
// no cookie or token, a second sign-in from another browser, and a
// stranger who tries to become the device's link.
TEST_F(StandInCloudTest, ItActsOnlyForThePersonWhoSignedIn) {
  const std::string device = newDevice();
  startAgent(device, accountKey());
  ASSERT_FALSE(HasFatalFailure());
  const std::string install = cloud_->url() + "/app/add-template/install";
  const std::string form = "device=" + device;
  const std::string host = cloud_->url().substr(cloud_->url().find("//") + 2);
  const std::string port = host.substr(host.find(':') + 1);
  const std::string link = cloud_->url() + "/ws/devices/?EIO=4&transport=websocket&token=stranger";
  const std::vector<std::string> upgrade{"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                         "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                         "-H", "Authorization: Bearer stranger"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"a cross-site POST with the cookie", {"-b", jar().string(), "-H", "Origin: http://evil.localhost", "--data", form, install},
       403, "comes from another site"},
      {"a POST with the cookie and no origin", {"-b", jar().string(), "--data", form, install}, 403, "another site"},
      {"another local user's POST", {"-H", "Origin: " + cloud_->url(), "--data", form, install}, 401, "Not signed in"},
      {"another local user's page", {cloud_->url() + "/app/add-template?device=" + device}, 401, "Not signed in"},
      {"another name for this address", {"-b", jar().string(), "-H", "Host: rebound.example:" + port, cloud_->url() + "/"},
       421, "answers only as 127.0.0.1 or localhost"},
      {"the device list without a token", {cloud_->url() + "/devices"}, 401, "no valid bearer token"},
      {"the device list with a made-up token", {"-H", "Authorization: Bearer t", cloud_->url() + "/devices"}, 401,
       "no valid bearer token"},
      {"a second sign-in from another browser",
       {cloud_->url() + "/app/connect?state=s2&challenge=" + std::string(tt::kStandInChallenge)}, 403, "signed in first"},
      {"a device token for a made-up install token",
       {"--data", fmt::format(R"({{"device_id":"{}","install_token":"install-{}"}})", device, device),
        cloud_->url() + "/auth/rpi-device"},
       401, "bad install token"},
      {"a tunnel registration with a made-up token",
       {"-X", "POST", "-H", "Authorization: Bearer install-" + device,
        cloud_->url() + "/wireguard/devices/" + device + "/register"},
       401, "bad install token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = fetch(c.args);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
  }
  // A stranger's device link: refused at the handshake.
  std::vector<std::string> stranger = upgrade;
  stranger.push_back(link);
  EXPECT_EQ(fetch(stranger).status, 401);

  // The device's own link still carries the person's change.
  const auto installed = request("POST", "/app/add-template/install", form);
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(listed("/devices/" + device + "/v2/instances").size(), 1u);
}

}  // namespace
}  // namespace tessal

// The stand-in cloud (tests/cloud/server.js --stand-in) as scripts/run
// starts it: its account key is a real Ed25519 key, a new device has no
// apps until its agent reports them, its install page refuses what it
// cannot do with the reason, against the real agent over the link, and it
// acts only for the person who signed in (their browser's cookie, their
// app's token, their device's own token on the link), a request body too
// large is refused as it arrives, what it records of requests and bare
// websocket messages and the devices it keeps stay bounded, each and in
// all, and the bare websocket answers only under its own name. The agent
// reaches no engine here: the page's changes only have to reach its store
// and come back in its report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/unique_fd.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/fake_cloud.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_tcp.h"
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
    signIn();
  }
  void signIn() {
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
  // The device token `device`'s agent gets for an install token.
  std::string deviceToken(const std::string& device) {
    const auto install = request("POST", "/devices/" + device + "/install-token");
    EXPECT_EQ(install.status, 200) << install.body;
    const auto issued = fetch({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                               nlohmann::json{{"device_id", device},
                                              {"install_token", nlohmann::json::parse(install.body).value("token", "")}}
                                   .dump(),
                               cloud_->url() + "/auth/rpi-device"});
    EXPECT_EQ(issued.status, 200) << issued.body;
    return nlohmann::json::parse(issued.body, nullptr, false).value("device_token", "");
  }
  // The link an agent opens with `token`, once the upgrade is answered;
  // none when it is not.
  UniqueFd openLink(const std::string& token) {
    auto link = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    EXPECT_TRUE(link) << std::strerror(errno);
    if (!link) return link;
    EXPECT_TRUE(tt::sendAll(link.get(), fmt::format("GET /ws/devices/?EIO=4&transport=websocket&token={0} HTTP/1.1\r\n"
                                                    "Host: 127.0.0.1:{1}\r\nAuthorization: Bearer {0}\r\n"
                                                    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                    "Sec-WebSocket-Version: 13\r\n\r\n",
                                                    token, cloud_->port())));
    const std::string answer = tt::readBytes(link.get(), 12, 30s);
    EXPECT_EQ(answer, "HTTP/1.1 101");
    return answer == "HTTP/1.1 101" ? std::move(link) : UniqueFd();
  }
  // A websocket text frame, its size in the shortest form, masked with a
  // zero key, so sent as it is.
  static std::string textFrame(const std::string& text) {
    const int bytes = text.size() < 126 ? 0 : text.size() < 65536 ? 2 : 8;
    std::string out = "\x81";
    out += static_cast<char>(0x80 | (bytes == 0 ? text.size() : bytes == 2 ? 126 : 127));
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((text.size() >> shift) & 0xff);
    return out + std::string(4, '\0') + text;
  }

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
  // The one-time code the connect page hands the browser with this jar.
  std::string codeFor(const fs::path& jar) {
    const auto page = fetch({"-c", jar.string(), "-b", jar.string(),
                             cloud_->url() + "/app/connect?state=s&challenge=" + tt::kStandInChallenge});
    const auto at = page.body.find("code=");
    return at == std::string::npos ? "" : page.body.substr(at + 5, page.body.find('&', at) - at - 5);
  }
  Answer exchange(const std::string& code) {
    return fetch({"-X", "POST", "--data", nlohmann::json{{"code", code}, {"code_verifier", tt::kStandInVerifier}}.dump(),
                  cloud_->url() + "/auth/desktop/exchange"});
  }
  fs::path trustDir() const { return scratch_.path() / "trust.d"; }
  // The stand-in's resident memory.
  long residentBytes() {
    const std::string status = tt::readText(fs::path("/proc") / std::to_string(cloud_->pid()) / "status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0L : std::stol(status.substr(at + 6)) * 1024;
  }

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
// A link speaks for the device its token named as the link opened: the
// agent refreshes its token while its link opens, and a register that
// arrives after that refresh is still the link's own device, not another's.
TEST_F(StandInCloudTest, ALinkKeepsTheDeviceItsTokenNamedAsItOpened) {
  const std::string device = newDevice();
  const std::string token = deviceToken(device);
  ASSERT_FALSE(token.empty());
  UniqueFd link = openLink(token);
  ASSERT_TRUE(link);
  const auto refreshed =
      fetch({"-X", "POST", "-H", "Authorization: Bearer " + token, cloud_->url() + "/auth/device/refresh"});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;

  const size_t before = registrations();
  ASSERT_TRUE(tt::sendAll(link.get(), textFrame("40")));
  ASSERT_TRUE(tt::sendAll(link.get(), textFrame(R"(42["agent:register",{"deviceId":")" + device + R"("}])")));
  // The link's register is recorded in the same turn as its handling.
  ASSERT_TRUE(eventually([&] { return registrations() > before; }, 30s));
  const auto connections = cloud_->state()["connections"];
  ASSERT_FALSE(connections.empty());
  EXPECT_TRUE(connections.back()["open"].get<bool>()) << connections.back().dump();
}

// What the stand-in keeps of a device's report is bounded too: a report
// over 1 MiB is dropped, and the device's apps stay those of the last one.
TEST_F(StandInCloudTest, AReportOverOneMebibyteIsDroppedAndTheLastOneStays) {
  const std::string device = newDevice();
  UniqueFd link = openLink(deviceToken(device));
  ASSERT_TRUE(link);
  const auto report = [&](const std::string& instance, size_t pad) {
    return "42" + nlohmann::json::array({"agent:observed_state",
                                         {{"deviceId", device},
                                          {"instances", {{{"id", instance}, {"template_id", "t"},
                                                          {"desired_state", "installed"},
                                                          {"pad", std::string(pad, 'p')}}}}}})
                      .dump();
  };
  const auto instances = [&] {
    std::vector<std::string> ids;
    for (const auto& i : listed("/devices/" + device + "/v2/instances")) ids.push_back(i.value("instance_id", ""));
    return ids;
  };
  // Events count once the namespace has answered the link's connect.
  ASSERT_TRUE(tt::sendAll(link.get(), textFrame("40")));
  std::string heard;
  ASSERT_TRUE(eventually([&] {
    heard += tt::readBytes(link.get(), 1, 100ms);
    return heard.find("40{\"sid\"") != std::string::npos;
  }, 30s)) << heard;
  ASSERT_TRUE(tt::sendAll(link.get(), textFrame(report("kept", 1000))));
  ASSERT_TRUE(eventually([&] { return instances() == std::vector<std::string>{"kept"}; }, 30s));

  const size_t before = cloud_->state()["events"].size();
  ASSERT_TRUE(tt::sendAll(link.get(), textFrame(report("too-large", 1024 * 1024))));
  // An event is recorded in the same turn as its handling.
  ASSERT_TRUE(eventually([&] { return cloud_->state()["events"].size() > before; }, 30s));
  EXPECT_EQ(instances(), std::vector<std::string>{"kept"});
  const std::string said = "stand-in: a report of " + device + " over 1048576 bytes was dropped";
  EXPECT_TRUE(cloud_->waitForLine(said, 30s)) << cloud_->stderrText();
}

TEST_F(StandInCloudTest, ItActsOnlyForThePersonWhoSignedIn) {
  const std::string device = newDevice();
  startAgent(device, accountKey());
  ASSERT_FALSE(HasFatalFailure());
  const std::string install = cloud_->url() + "/app/add-template/install";
  const std::string form = "device=" + device;
  const std::string host = cloud_->url().substr(cloud_->url().find("//") + 2);
  const std::string port = host.substr(host.find(':') + 1);
  const std::string link = cloud_->url() + "/ws/devices/?EIO=4&transport=websocket&token=stranger";
  // An install token the app fetched, spent once as the agent spends it.
  const auto spent = nlohmann::json::parse(request("POST", "/devices/" + device + "/install-token").body)["token"];
  const std::string deviceTokenFor =
      nlohmann::json{{"device_id", device}, {"install_token", spent}}.dump();
  ASSERT_EQ(fetch({"--data", deviceTokenFor, cloud_->url() + "/auth/rpi-device"}).status, 200);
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
      {"a second device token for a spent install token", {"--data", deviceTokenFor, cloud_->url() + "/auth/rpi-device"},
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

class StandInCloudBeforeSignInTest : public StandInCloudTest {
 protected:
  void SetUp() override {
    if (!cloud_->problem().empty()) GTEST_SKIP() << cloud_->problem();
  }
};

// A code the connect page gave another browser before the first sign-in is
// worth nothing once that sign-in took the account, and that browser's
// pages stay closed; the person who signed in can sign in again.
TEST_F(StandInCloudBeforeSignInTest, ASignInCodeServesOnlyTheBrowserItWasIssuedTo) {
  const fs::path otherJar = scratch_.path() / "other-cookies";
  const std::string otherCode = codeFor(otherJar);
  ASSERT_FALSE(otherCode.empty());
  signIn();
  ASSERT_FALSE(HasFatalFailure());

  const auto late = exchange(otherCode);
  EXPECT_EQ(late.status, 400) << late.body;
  EXPECT_EQ(fetch({"-b", otherJar.string(), cloud_->url() + "/"}).status, 401);
  EXPECT_EQ(exchange(otherCode).status, 400) << "nor on a second try";

  const auto again = exchange(codeFor(jar()));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(fetch({"-b", jar().string(), cloud_->url() + "/"}).status, 200);
}

// Where the edge cannot take its ports (another program listens there, or
// this user may not bind below 1024), the install page says where the demo
// app answers instead of naming a domain that leads nowhere.
class StandInCloudEdgeOffTest : public StandInCloudTest {
 protected:
  void SetUp() override {
    sockaddr_in addr = tt::ipv4Address("127.0.0.1", 0);
    ASSERT_EQ(::bind(taken_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken_.get(), 1), 0);
    cloud_.reset();
    cloud_.emplace(std::vector<std::string>{"--stand-in", "--trust-dir", trustDir().string(), "--edge-ports",
                                            fmt::format("{},0", tt::localPort(taken_.get())), "--edge-target",
                                            "172.17.0.1"});
    StandInCloudTest::SetUp();
  }
  UniqueFd taken_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

TEST_F(StandInCloudEdgeOffTest, TheInstallPageNamesWhereTheAppAnswersWithoutTheEdge) {
  const std::string device = newDevice();
  std::string page;
  EXPECT_TRUE(eventually(
      [&] {
        page = request("GET", "/app/add-template?device=" + device).body;
        return page.find("only at the proxy&#39;s own ports") != std::string::npos;
      },
      30s))
      << page;
  // As the page's HTML writes it.
  EXPECT_NE(page.find("published by its domain&#39;s name only at the proxy&#39;s own ports on 172.17.0.1 (8080 and "
                      "8443), since the stand-in could not take this machine&#39;s ports 80 and 443 for its domains ("),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("EADDRINUSE"), std::string::npos) << page;
  EXPECT_NE(page.find("e.g. curl --resolve demo.localhost:8443:172.17.0.1 https://demo.localhost:8443/"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("http://demo.localhost/"), std::string::npos) << page;
}

// A request whose body would pass 1 MiB gets 413 as soon as that is known,
// whatever it asks for and under whatever name: declared up front (with or
// without waiting for "100 Continue"), or streamed and never finished. The
// connection then closes, and the server holds none of it: four 32 MiB
// bodies sent whole leave its memory much as it was.
TEST_F(StandInCloudTest, ABodyOverOneMebibyteIsRefusedAsItArrives) {
  const std::string mebibyte(1024 * 1024, 'x');
  const auto chunk = [&](size_t size) { return fmt::format("{:x}\r\n{}\r\n", size, mebibyte.substr(0, size)); };
  const struct {
    const char* name;
    std::string head;
    std::string body;  // sent after the head; the request never ends
  } cases[] = {
      {"a declared size", "POST /auth/desktop/exchange HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554432\r\n\r\n",
       ""},
      {"a declared size, waiting for 100 Continue",
       "POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", ""},
      {"a stream past the bound, under another name",
       "POST /auth/desktop/exchange HTTP/1.1\r\nHost: rebound.example\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk(mebibyte.size()) + chunk(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_TRUE(tt::sendAll(fd.get(), c.head + c.body));
    bool ended = false;
    const std::string answer = tt::readToEnd(fd.get(), 30s, &ended);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(ended) << "the connection stays open";
  }

  // Exactly the bound still passes (and is read as the route's body; the
  // device keeps its name, not the padding).
  const fs::path atBoundBody = scratch_.path() / "at-bound.json";
  tt::writeText(atBoundBody, "{\"name\":\"at bound\",\"pad\":\"" + mebibyte.substr(0, mebibyte.size() - 28) + "\"}");
  ASSERT_EQ(fs::file_size(atBoundBody), mebibyte.size());
  const auto atBound = fetch({"-H", "Authorization: Bearer " + token_, "--data-binary", "@" + atBoundBody.string(),
                              cloud_->url() + "/devices"});
  EXPECT_EQ(atBound.status, 201) << atBound.body.substr(0, 200);

  const long before = residentBytes();
  ASSERT_GT(before, 0);
  const std::string whole(32 * 1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) {
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    ASSERT_TRUE(fd) << std::strerror(errno);
    (void)tt::sendAll(fd.get(), "POST /devices HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    fmt::format("{:x}\r\n", whole.size()) + whole + "\r\n0\r\n\r\n");
    (void)tt::readToEnd(fd.get(), 30s);
  }
  // What it read and dropped may wait for the collector; what it kept would
  // be all 128 MiB.
  EXPECT_LT(residentBytes() - before, 64L * 1024 * 1024) << "from " << before << " bytes";
}

// The account keeps a bounded number of devices, each with a bounded text:
// a device whose name, model or state would pass it is refused whole, and
// so is a device past the most kept.
TEST_F(StandInCloudTest, TheAccountKeepsABoundedNumberOfDevicesEachOfABoundedSize) {
  const std::string large(5000, 'n');
  const auto made = request("POST", "/devices", nlohmann::json{{"name", large}, {"type", "mac"}}.dump());
  EXPECT_EQ(made.status, 413) << made.body.substr(0, 200);
  EXPECT_TRUE(nlohmann::json::parse(made.body, nullptr, false)
                  .value("message", "")
                  .starts_with("a device is kept with at most 4096 bytes of JSON text, this one has 50"))
      << made.body.substr(0, 200);
  const std::string id = newDevice();
  for (const auto& [method, path, body] : {std::tuple{"PUT", "", nlohmann::json{{"model", large}}},
                                           std::tuple{"PATCH", "/state", nlohmann::json{{"state", large}}}}) {
    const auto changed = request(method, "/devices/" + id + path, body.dump());
    EXPECT_EQ(changed.status, 413) << method << ": " << changed.body.substr(0, 200);
  }
  const auto listed = this->listed("/devices");
  ASSERT_EQ(listed.size(), 1u) << listed.dump().substr(0, 200);
  EXPECT_EQ(listed[0].dump(), nlohmann::json({{"id", id}, {"name", "this computer"}, {"type", "mac"}}).dump());

  // The rest of the thousand, in one connection; the next is refused.
  const std::string port = std::to_string(cloud_->port());
  const std::string device = R"({"name":"another","type":"mac"})";
  std::string requests;
  for (int i = 0; i < 1000; ++i) {
    requests += fmt::format("POST /devices HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}"
                            "Content-Length: {}\r\n\r\n{}",
                            port, token_, i == 999 ? "Connection: close\r\n" : "", device.size(), device);
  }
  auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
  ASSERT_TRUE(fd) << std::strerror(errno);
  ASSERT_TRUE(tt::sendAll(fd.get(), requests));
  const std::string answers = tt::readToEnd(fd.get(), 120s);
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = answers.find(what); at != std::string::npos; at = answers.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP/1.1 201 "), 999u);
  EXPECT_EQ(count("HTTP/1.1 409 "), 1u);
  EXPECT_NE(answers.find("the account has 1000 devices, the most the stand-in keeps"), std::string::npos)
      << answers.substr(answers.size() - std::min<size_t>(answers.size(), 400));
  EXPECT_EQ(this->listed("/devices").size(), 1000u);
}

// A request under another name gets 421 and is not recorded. What is
// recorded keeps a short prefix of each body, with its size, and only the
// latest 2000 requests.
TEST_F(StandInCloudTest, TheRecordKeepsNoOtherNamesRequestsAPrefixOfEachBodyAndTheLatestRequests) {
  const std::string port = std::to_string(cloud_->port());
  const auto send = [&](const std::string& requests) {
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    EXPECT_TRUE(fd) << std::strerror(errno);
    if (!fd) return std::string();
    EXPECT_TRUE(tt::sendAll(fd.get(), requests));
    bool ended = false;
    std::string answers = tt::readToEnd(fd.get(), 120s, &ended);
    EXPECT_TRUE(ended) << "the last request closes the connection";
    return answers;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string rebound(512 * 1024, 'r'), kept(100 * 1024, 'k');
  std::string requests;
  for (int i = 0; i < 3; ++i) {
    requests += fmt::format("POST /devices HTTP/1.1\r\nHost: rebound.example:{}\r\nContent-Length: {}\r\n\r\n{}", port,
                            rebound.size(), rebound);
  }
  requests += fmt::format("POST /kept HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                          port, kept.size(), kept);
  EXPECT_EQ(count(send(requests), "HTTP/1.1 421 "), 3u);
  nlohmann::json rest = cloud_->state()["rest"];
  size_t keptSeen = 0;
  for (const auto& r : rest) {
    EXPECT_NE(r["headers"].value("host", ""), "rebound.example:" + port) << r["path"];
    if (r["path"] != "/kept") continue;
    ++keptSeen;
    EXPECT_EQ(r["body"], kept.substr(0, 4096));
    EXPECT_EQ(r.value("bodySize", size_t{0}), kept.size());
  }
  EXPECT_EQ(keptSeen, 1u);

  requests.clear();
  for (int i = 0; i < 2010; ++i) {
    requests += fmt::format("GET /bound-{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", i, port,
                            i == 2009 ? "Connection: close\r\n" : "");
  }
  EXPECT_EQ(count(send(requests), "HTTP/1.1 "), 2010u);
  rest = cloud_->state()["rest"];
  ASSERT_EQ(rest.size(), 2000u);
  EXPECT_EQ(rest.front()["path"], "/bound-10");
  EXPECT_EQ(rest.back()["path"], "/bound-2009");
}


// Every list of the record keeps its latest 2000 entries, and all of them
// together a bounded total: ten bare websocket connections that each fill
// their list with 2000 messages of 4 KiB (80 MiB) leave at most 32 MiB of
// them, the latest: those of the last connections (a connection's entry
// is older than its messages, and goes first).
TEST_F(StandInCloudTest, TheRecordKeepsABoundedTotalHoweverManyConnectionsFillTheirLists) {
  constexpr size_t kConnections = 10, kMessages = 2000;
  const std::string port = std::to_string(cloud_->port());
  const std::string message(4096, 'm');
  const std::string frame = textFrame(message);
  std::string frames;
  for (size_t i = 0; i < kMessages; ++i) frames += frame;
  std::vector<UniqueFd> sockets;
  for (size_t c = 0; c < kConnections; ++c) {
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_TRUE(tt::sendAll(fd.get(), "GET /raw/ws/devices/" + std::to_string(c) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_EQ(tt::readBytes(fd.get(), 12, 30s), "HTTP/1.1 101");
    ASSERT_TRUE(tt::sendAll(fd.get(), frames));
    sockets.push_back(std::move(fd));
  }
  const std::string last = "/raw/ws/devices/" + std::to_string(kConnections - 1);
  nlohmann::json raw;
  ASSERT_TRUE(eventually([&] {
    raw = cloud_->state()["raw"];
    return !raw.empty() && raw.back()["path"] == last && raw.back()["received"].size() == kMessages;
  }, 120s, 1s)) << raw.size() << " connections";
  EXPECT_LT(raw.size(), kConnections);
  EXPECT_GE(raw.size(), 3u);
  size_t kept = 0;
  size_t c = kConnections - raw.size();
  for (const auto& connection : raw) {
    EXPECT_EQ(connection["path"], "/raw/ws/devices/" + std::to_string(c++));
    kept += connection["received"].size();
  }
  EXPECT_LE(kept * message.size(), 32u * 1024 * 1024) << kept << " messages kept";
  EXPECT_GT(kept * message.size(), 16u * 1024 * 1024) << kept << " messages kept";
  EXPECT_EQ(raw.back()["received"].back(), message);
}

// What the record keeps of a large body or bare websocket message is its
// prefix alone, not the whole behind it: 300 bodies and 300 messages of
// 1 MiB leave the server's memory much as it was (what it read and dropped
// may wait for the collector; what it kept would be 300 MiB each time). The bare websocket, like
// every other route, answers only under the stand-in's own name.
TEST_F(StandInCloudTest, TheRecordKeepsOnlyAPrefixOfLargeBodiesAndMessagesAndTheBareWebsocketOnlyItsOwnName) {
  const std::string port = std::to_string(cloud_->port());
  const auto upgrade = [&](const std::string& host) {
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    EXPECT_TRUE(fd) << std::strerror(errno);
    EXPECT_TRUE(tt::sendAll(fd.get(), "GET /raw/ws/devices/ HTTP/1.1\r\nHost: " + host +
                                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n"));
    return fd;
  };
  constexpr int kCount = 300;
  const std::string mebibyte(1024 * 1024, 'b');
  const long before = residentBytes();
  ASSERT_GT(before, 0);

  for (int i = 0; i < kCount; ++i) {
    auto fd = tt::connectTcp("127.0.0.1", static_cast<uint16_t>(cloud_->port()));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_TRUE(tt::sendAll(fd.get(), fmt::format("POST /large HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                                  "Content-Length: {}\r\n\r\n{}",
                                                  port, mebibyte.size(), mebibyte)));
    ASSERT_TRUE(tt::readToEnd(fd.get(), 30s).starts_with("HTTP/1.1 "));
  }
  const long afterBodies = residentBytes();
  EXPECT_LT(afterBodies - before, 200L * 1024 * 1024) << "from " << before << " bytes";

  // One text message of 1 MiB.
  const std::string frame = textFrame(mebibyte);
  auto ws = upgrade("127.0.0.1:" + port);
  ASSERT_EQ(tt::readBytes(ws.get(), 12, 30s), "HTTP/1.1 101");
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tt::sendAll(ws.get(), frame));
  ASSERT_TRUE(eventually([&] {
    const auto raw = cloud_->state()["raw"];
    return raw.size() == 1 && raw[0]["received"].size() == kCount;
  }, 60s));
  EXPECT_LT(residentBytes() - afterBodies, 200L * 1024 * 1024) << "from " << afterBodies << " bytes";

  const auto state = cloud_->state();
  EXPECT_EQ(state["raw"][0]["received"][0], mebibyte.substr(0, 4096));
  ASSERT_FALSE(state["rest"].empty());
  EXPECT_EQ(state["rest"].back()["body"], mebibyte.substr(0, 4096));
  EXPECT_EQ(state["rest"].back()["bodySize"], mebibyte.size());

  auto rebound = upgrade("rebound.example:" + port);
  bool ended = false;
  EXPECT_TRUE(tt::readToEnd(rebound.get(), 30s, &ended).starts_with("HTTP/1.1 421 ")) << "a websocket under another name";
  EXPECT_TRUE(ended);
  EXPECT_EQ(cloud_->state()["raw"].size(), 1u);
}

}  // namespace
}  // namespace tessal

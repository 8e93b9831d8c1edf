// The road scripts/run shows a newcomer, once, through the real binary: a
// signed-out start against the stand-in cloud (server.js --stand-in), the
// set-up up to the sign-in, a browser that follows the connect page's
// redirect and hands the "tessal:" address to xdg-open, which finds the
// bundle's handler entry; the enrolment, the account key trusted, the
// project's agent and VM runner, Caddy on the engine; then the demo app
// installed from the stand-in's page by a signed change, answering by its
// domain through the stand-in's edge, and removed again. The tunnel is the
// scripted helper's; everything else is real. Pictures of the screen go to
// the build's grabs folder.

#include <QDir>
#include <cstdio>

#include <fmt/format.h>

#include "common/trim_space.h"
#include "tests/support/app/app_process_test.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDemoPage = "Hello from the Tessal demo app";

class AppStandInRoadTest : public testing::AppProcessTest {
 protected:
  std::vector<std::string> cloudArguments() const override {
    std::vector<std::string> args{"--stand-in", "--trust-dir", trustDir().string(), "--edge-ports", "0,0"};
    // The proxy publishes on the agent's host gateway, the bridge's gateway
    // the VM runner gives the app as the guest's address.
    const auto gateway = testsupport::runProgram(
        {"docker", "network", "inspect", "bridge", "-f", "{{(index .IPAM.Config 0).Gateway}}"}, dir_.path());
    const std::string address = gateway.status == 0 ? std::string(trimSpace(gateway.out)) : "";
    if (!address.empty()) args.insert(args.end(), {"--edge-target", address});
    return args;
  }

  void SetUp() override {
    AppProcessTest::SetUp();
    if (IsSkipped()) return;
    if (!docker({"version"}).empty()) GTEST_SKIP() << "no Docker engine";
    // A proxy an earlier test's agent left would be another store's to this
    // test's agent (tests that use the engine run one at a time).
    docker({"rm", "-f", "tessal-caddy"});
    for (const auto& [script, tag] : {std::pair{"make-caddy-image", "caddy:2-alpine"},
                                      std::pair{"make-busybox-image", "tessal-demo/web:1"}}) {
      if (!docker({"image", "inspect", tag}).empty()) {
        auto made = testsupport::runProgram(
            {std::string(TESSAL_SOURCE_TREE) + "/tests/fixtures/docker/" + script, tag}, dir_.path());
        ASSERT_EQ(made.status, 0) << made.err;
      }
    }
    const auto edge = cloud_->waitForLine("stand-in edge", std::chrono::seconds(30));
    ASSERT_TRUE(edge) << cloud_->stderrText();
    ASSERT_EQ(std::sscanf(edge->c_str(), "stand-in edge http=%d https=%d", &edgeHTTP_, &edgeHTTPS_), 2) << *edge;

    // The bundle's handler entry, installed as scripts/run installs it, in a
    // session that names no desktop: xdg-open in its generic mode.
    const fs::path entry = home_ / ".local/share/applications/tessal.desktop";
    fs::create_directories(entry.parent_path());
    fs::copy_file(fs::path(TESSAL_APP_BIN).parent_path().parent_path() / "Resources/tessal.desktop", entry);
    auto handler = testsupport::runProgram(
        {"env", "HOME=" + home_.string(), "xdg-mime", "default", "tessal.desktop", "x-scheme-handler/tessal"}, dir_.path());
    ASSERT_EQ(handler.status, 0) << handler.err;
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      extraEnvironment_.insert(name, "");
    }
    extraEnvironment_.insert("BROWSER", QString(TESSAL_SOURCE_TREE) + "/tests/fixtures/browser/follow-redirects");
    extraEnvironment_.insert("TESSAL_BROWSER_LOG", QString::fromStdString(browserLog().string()));
    extraEnvironment_.insert("TESSAL_TRUST_DIR", QString::fromStdString(trustDir().string()));
  }

  void TearDown() override {
    AppProcessTest::TearDown();
    // The proxy outlives its agent by design; the engine is shared.
    docker({"rm", "-f", "tessal-caddy"});
  }

  fs::path trustDir() const { return dir_.path() / "trust.d"; }
  fs::path browserLog() const { return dir_.path() / "browser.log"; }

  // The docker tool's error output; empty on success.
  std::string docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    auto r = testsupport::runProgram(args, dir_.path());
    return r.status == 0 ? std::string() : r.err + "(status " + std::to_string(r.status) + ")";
  }
  // curl's status, the address it would be sent on to, and the body.
  std::string fetch(const std::string& url, const std::string& form = "") {
    std::vector<std::string> args{"curl", "-sk", "--max-time", "60", "-w", "\n%{http_code} %{redirect_url}", url};
    if (!form.empty()) args.insert(args.end(), {"--data", form});
    return testsupport::runProgram(args, dir_.path()).out;
  }
  std::string listed(const std::string& device, const char* what) {
    auto r = testsupport::runProgram({"curl", "-s", "-H", "Authorization: Bearer t",
                                      cloud_->url() + "/devices/" + device + "/v2/" + what},
                                     dir_.path());
    return r.out;
  }
  // The agent announced the account key as pinned on its link.
  bool agentLinkedWithTheKey() {
    const auto state = cloud_->state();  // kept: the loop reads into it
    for (const auto& e : state["events"]) {
      if (e["event"] == "agent:register" && e.contains("args") && e["args"][0]["userKeyFingerprints"].size() == 1) {
        return true;
      }
    }
    return false;
  }
  void grab(const char* name) {
    QDir().mkpath(TESSAL_GRAB_DIR);
    EXPECT_TRUE(settledScreen().save(QStringLiteral(TESSAL_GRAB_DIR "/road-") + name + ".png")) << name;
  }
  std::string logs() {
    return testsupport::readText(places_.appFolder() / "agent.log") + testsupport::readText(browserLog()) +
           cloud_->stderrText();
  }

  int edgeHTTP_ = 0;
  int edgeHTTPS_ = 0;
};

TEST_F(AppStandInRoadTest, FromASignedOutStartToTheDemoAppByItsDomainAndBackToNoApps) {
  QProcess& app = launchRunningCopy({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  std::string why;
  const std::optional<int> presses = returnsToTheSignIn(why);
  if (!presses) GTEST_SKIP() << why;
  grab("1-signed-out");

  // The sign-in: the browser fetches the connect page, which sends it back
  // to the app; xdg-open hands the address to the bundle's program.
  const QStringList windows = display().windows("Tessal");
  ASSERT_EQ(windows.size(), 1);
  for (int i = 0; i < *presses; ++i) ASSERT_TRUE(display().pressKey(windows[0], "Return"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("POST /auth/desktop/exchange").empty(); }, 60000)) << logs();
  EXPECT_NE(testsupport::readText(browserLog()).find("302 " + cloud_->url() + "/app/connect?"), std::string::npos)
      << logs();

  // The enrolment, then the account key's fingerprint on the set-up's last
  // step: Return is its "Confirm & trust".
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("GET /ssh-keys/default/public").empty(); }, 120000)) << logs();
  const std::string device = cloud_->state()["devices"][0]["id"];
  const fs::path pinned = places_.agentDataFolder() / "user-keys.d/default.pub";
  for (int attempt = 0; attempt < 10 && !fs::exists(pinned); ++attempt) {
    grab("2-account-key");
    ASSERT_TRUE(display().pressKey(windows[0], "Return"));
    QTest::qWaitFor([&] { return fs::exists(pinned); }, 5000);
  }
  ASSERT_TRUE(fs::exists(pinned)) << logs();
  ASSERT_TRUE(QTest::qWaitFor([&] { return agentLinkedWithTheKey(); }, 120000)) << logs();
  grab("3-hosting");

  // "Install an app": the stand-in's page, and its button.
  const std::string page = fetch(cloud_->url() + "/app/add-template?device=" + device);
  EXPECT_NE(page.find("its agent is connected"), std::string::npos) << page;
  const std::string installed = fetch(cloud_->url() + "/app/add-template/install", "device=" + device);
  ASSERT_NE(installed.find("Installed the demo app as demo-"), std::string::npos) << installed << logs();
  EXPECT_NE(listed(device, "domains").find(R"("domain":"demo.localhost")"), std::string::npos);

  // By its domain through the edge: HTTP leads to HTTPS, where the proxy
  // answers from the app's container with its own local certificate.
  const std::string http = fmt::format("http://demo.localhost:{}/", edgeHTTP_);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return fetch(http).find("\n308 https://demo.localhost/") != std::string::npos; }, 120000))
      << fetch(http);
  const std::string https = fmt::format("https://demo.localhost:{}/", edgeHTTPS_);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fetch(https).find(kDemoPage) != std::string::npos; }, 120000))
      << fetch(https) << logs();
  // The app lists it from the agent's report once its poll comes round.
  const size_t polls = recorded("GET /devices/" + device + "/v2/instances").size();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return recorded("GET /devices/" + device + "/v2/instances").size() > polls + 1; }, 120000));
  EXPECT_NE(listed(device, "instances").find(R"("template_id":"demo")"), std::string::npos);
  grab("4-demo-installed");

  // Removed from the same page: the address stops answering, no apps.
  const std::string removed = fetch(cloud_->url() + "/app/add-template/remove", "device=" + device);
  ASSERT_NE(removed.find("Removed the demo app"), std::string::npos) << removed << logs();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fetch(https).find(kDemoPage) == std::string::npos; }, 120000));
  EXPECT_EQ(listed(device, "instances"), "[]");
  EXPECT_EQ(listed(device, "domains"), "[]");
  const size_t after = recorded("GET /devices/" + device + "/v2/instances").size();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return recorded("GET /devices/" + device + "/v2/instances").size() > after + 1; }, 120000));
  grab("5-no-apps");

  // The device wrote both changes down.
  std::vector<std::string> changes;
  std::istringstream audit(testsupport::readText(places_.agentDataFolder() / "audit.log"));
  for (std::string line; std::getline(audit, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    const std::string target = entry.is_object() ? entry.value("target", "") : "";
    if (entry.is_object() && entry.value("op", "") == "security.signed_mutation.ok" && target.starts_with("instance.")) {
      changes.push_back(target);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"instance.upsert", "instance.delete"}));

  ::kill(app.processId(), SIGTERM);
  EXPECT_EQ(exitOf(app), 0) << outputOf(app);
}

}  // namespace
}  // namespace tessal::app

// The road scripts/run shows a newcomer, once, through the real binary: a
// signed-out start against the stand-in cloud (server.js --stand-in), the
// set-up up to the sign-in in a real browser, Debian's Chromium, headless,
// in a profile and home of the test's own (tests/cloud/road_browser.js):
// xdg-open hands it the connect page through the home's handler entry, and
// the page's "tessal:" callback goes back through xdg-open to the bundle's
// handler entry. Then the enrolment and the account key, compared with the
// stand-in's key page, the project's agent and VM runner, Caddy on the
// engine; the demo app installed from the stand-in's page in the browser,
// its domain opened over HTTPS once the user's own step trusts the proxy's
// local authority (scripts/trust-local-ca in the test's home), a page of
// another site refused, and the app removed again. The tunnel is the
// scripted helper's; everything else is real. Pictures of the window and
// of the browser's tabs go to the build's grabs folder.

#include <unistd.h>

#include <QDir>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "common/trim_space.h"
#include "tests/support/app/app_process_test.h"
#include "tests/support/loopback_tcp.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDemoPage = "Hello from the Tessal demo app";
// The proxy's image, made from the caddy scripts/setup fetches and named as scripts/run
// names it; the app hands the name on to its agent, as under scripts/run.
constexpr const char* kProxyImage = "tessal-local/debian-caddy";

class AppStandInRoadTest : public testing::AppProcessTest {
 protected:
  std::vector<std::string> cloudArguments() const override {
    std::vector<std::string> args{"--stand-in", "--trust-dir", trustDir().string(), "--edge-ports", "0,0"};
    // The tunnel is scripted, so no interface carries its address: a
    // loopback address of this run's own takes the app's forwarders, as the
    // tunnel's address does for a user.
    args.insert(args.end(), {"--tunnel-address", tunnelAddress_});
    // The proxy publishes on the agent's host gateway, the bridge's gateway
    // the VM runner gives the app as the guest's address: the address of the
    // default bridge's interface (the engine's record may name its subnet
    // alone), as scripts/run finds it.
    const auto gateway = testsupport::runProgram(
        {"sh", "-c", "ip -4 -o addr show dev docker0 | sed -n 's/.* inet \\([0-9.]*\\)\\/.*/\\1/p' | head -n1"},
        dir_.path());
    const std::string address = gateway.status == 0 ? std::string(trimSpace(gateway.out)) : "";
    if (!address.empty()) args.insert(args.end(), {"--edge-target", address});
    return args;
  }

  void SetUp() override {
    AppProcessTest::SetUp();
    if (IsSkipped()) return;
    if (!docker({"version"}).empty()) GTEST_SKIP() << "no Docker engine";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium (scripts/setup installs it)";
    // A proxy or its volume an earlier test's agent left would be another
    // store's to this test's agent (tests that use the engine run one at a time).
    docker({"rm", "-f", "tessal-caddy"});
    docker({"volume", "rm", "-f", "tessal-caddy-data"});
    for (const auto& [script, tag] : {std::pair{"make-caddy-image", kProxyImage},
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

    // The bundle's handler entry, installed as scripts/run installs it.
    const fs::path entry = dataHome() / "applications/tessal.desktop";
    fs::copy_file(fs::path(TESSAL_APP_BIN).parent_path().parent_path() / "Resources/tessal.desktop", entry);
    auto handler = testsupport::runProgram(
        {"env", "HOME=" + home_.string(), "XDG_CONFIG_HOME=" + configHome().string(), "XDG_DATA_HOME=" + dataHome().string(),
         "xdg-mime", "default", "tessal.desktop", "x-scheme-handler/tessal"},
        dir_.path());
    ASSERT_EQ(handler.status, 0) << handler.err;
    extraEnvironment_.insert("TESSAL_TRUST_DIR", QString::fromStdString(trustDir().string()));
    extraEnvironment_.insert("TESSAL_PROXY_IMAGE", kProxyImage);
    // The stand-in answers the internet check, as under scripts/run: the
    // window shows the road as a user of the stand-in sees it, not offline.
    extraEnvironment_.insert("TESSAL_CONNECTIVITY_URL", QString::fromStdString(cloud_->url() + "/connectivity"));

    startBrowser();
    ASSERT_FALSE(HasFatalFailure());
    useBrowser("jq -n --arg url \"$1\" '{url: $url}' | curl -s --max-time 200 --unix-socket '" +
               browserSocket().string() + "' --data-binary @- http://browser/open >> '" +
               (dir_.path() / "browser.log").string() + "'");
  }

  void TearDown() override {
    AppProcessTest::TearDown();  // also removes the proxy and its volume
    stopBrowser();
  }

  // The browser, in the app's environment (its home, XDG folders and
  // display), so that the "tessal:" address it hands on reaches the app.
  // The demo's domain leads to the test's edge, on ports of its own.
  void startBrowser() {
    browser_.setProcessEnvironment(environment());
    browser_.setProcessChannelMode(QProcess::MergedChannels);
    browser_.start("node", {QString(TESSAL_SOURCE_TREE) + "/tests/cloud/road_browser.js", "--socket",
                            QString::fromStdString(browserSocket().string()), "--profile",
                            QString::fromStdString((dir_.path() / "chromium-profile").string()), "--host-rules",
                            QString::fromStdString(fmt::format("MAP demo.localhost:443 127.0.0.1:{}, "
                                                               "MAP demo.localhost:80 127.0.0.1:{}",
                                                               edgeHTTPS_, edgeHTTP_))});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return fs::is_socket(browserSocket()) || browser_.state() == QProcess::NotRunning; }, 120000));
    ASSERT_TRUE(fs::is_socket(browserSocket())) << browser_.readAll().toStdString();
  }
  // Ends the browser as a user closes it: its profile keeps what it keeps.
  void stopBrowser() {
    if (browser_.state() == QProcess::NotRunning) return;
    browser_.terminate();
    if (!browser_.waitForFinished(30000)) browser_.kill();
    browser_.waitForFinished(10000);
    browserOutput_ += browser_.readAll().toStdString();
    fs::remove(browserSocket());
  }

  fs::path trustDir() const { return dir_.path() / "trust.d"; }
  fs::path browserSocket() const { return dir_.path() / "browser.sock"; }

  // One request to the browser: a tab's state, or the list asked for.
  json browser(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = testsupport::runProgram({"curl", "-s", "--max-time", "200", "--unix-socket", browserSocket().string(), "-X",
                                      method, "--data-binary", body.dump(), "http://browser" + path},
                                     dir_.path());
    return json::parse(r.out, nullptr, false);
  }
  json open(const std::string& url) { return browser("POST", "/open", {{"url", url}}); }
  json click(const json& tab, const std::string& selector) {
    return browser("POST", "/click", {{"tab", tab["tab"]}, {"selector", selector}});
  }
  void shoot(const json& tab, const std::string& name) {
    QDir().mkpath(TESSAL_GRAB_DIR);
    browser("POST", "/shot", {{"tab", tab["tab"]}, {"path", std::string(TESSAL_GRAB_DIR "/road-browser-") + name + ".png"}});
  }
  static std::string textOf(const json& tab) { return tab.is_object() ? tab.value("text", tab.dump()) : "no answer"; }

  // The docker tool's error output; empty on success.
  std::string docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    auto r = testsupport::runProgram(args, dir_.path());
    return r.status == 0 ? std::string() : r.err + "(status " + std::to_string(r.status) + ")";
  }
  // curl's status, the address it would be sent on to, and the body.
  std::string fetch(const std::string& url) {
    return testsupport::runProgram({"curl", "-sk", "--max-time", "60", "-w", "\n%{http_code} %{redirect_url}", url},
                                   dir_.path())
        .out;
  }
  // What the account lists for the device: "instances" or "domains".
  nlohmann::ordered_json listed(const std::string& device, const char* what) {
    for (const auto& d : cloud_->call("GET", "/stand-in")) {
      if (d["id"] == device) return d[what];
    }
    return nlohmann::ordered_json::array();
  }
  // The agent's link is open now, and on it the agent announced the
  // account key as pinned. (The app restarts its agent once the engine's
  // gateway is known: an earlier link may have closed.)
  bool agentLinkedWithTheKey() {
    const auto state = cloud_->state();  // kept: the loops read into it
    std::set<std::string> open;
    for (const auto& c : state["connections"]) {
      if (c["open"] == true) open.insert(c["sid"].get<std::string>());
    }
    for (const auto& e : state["events"]) {
      if (e["event"] == "agent:register" && e.contains("args") && e["args"][0]["userKeyFingerprints"].size() == 1 &&
          open.contains(e["sid"].get<std::string>())) {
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
    return testsupport::readText(places_.appFolder() / "agent.log") + testsupport::readText(dir_.path() / "browser.log") +
           cloud_->stderrText() + browserOutput_ + browser_.readAll().toStdString();
  }

  QProcess browser_;
  std::string browserOutput_;
  const std::string tunnelAddress_ = fmt::format("127.{}.{}.2", 1 + ::getpid() % 250, 1 + ::time(nullptr) % 250);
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

  // The sign-in: the browser loads the connect page, which says the app
  // took over and hands its callback to xdg-open, which hands it to the
  // bundle's program.
  const QStringList windows = display().windows("Tessal");
  ASSERT_EQ(windows.size(), 1);
  for (int i = 0; i < *presses; ++i) ASSERT_TRUE(display().pressKey(windows[0], "Return"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("POST /auth/desktop/exchange").empty(); }, 60000)) << logs();
  const json tabs = browser("GET", "/tabs");
  ASSERT_TRUE(tabs.is_array() && tabs.size() == 1) << tabs.dump() << logs();
  EXPECT_EQ(tabs[0]["url"].get<std::string>().rfind(cloud_->url() + "/app/connect?", 0), 0u) << tabs.dump();
  EXPECT_NE(textOf(tabs[0]).find("The Tessal app has taken over. You can close this tab."), std::string::npos)
      << tabs.dump();
  EXPECT_FALSE(browser("GET", "/handed").empty());
  shoot(tabs[0], "1-signed-in");

  // The enrolment, then the account key's fingerprint on the set-up's last
  // step, the same on the stand-in's key page (what "Compare in tessal
  // dashboard" opens); Return is the step's "Confirm & trust".
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorded("GET /ssh-keys/default/public").empty(); }, 120000)) << logs();
  const std::string device = cloud_->state()["devices"][0]["id"];
  const fs::path pinned = places_.agentDataFolder() / "user-keys.d/default.pub";
  for (int attempt = 0; attempt < 10 && !fs::exists(pinned); ++attempt) {
    grab("2-account-key");
    ASSERT_TRUE(display().pressKey(windows[0], "Return"));
    // Pressed again below when the key is not pinned by then.
    (void)QTest::qWaitFor([&] { return fs::exists(pinned); }, 5000);
  }
  ASSERT_TRUE(fs::exists(pinned)) << logs();
  const auto fingerprint = testsupport::runProgram({"ssh-keygen", "-l", "-f", pinned.string()}, dir_.path());
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
  const std::string shown = fingerprint.out.substr(fingerprint.out.find("SHA256:"), 50);
  const json keys = open(cloud_->url() + "/app/ssh-keys");
  EXPECT_NE(textOf(keys).find("default"), std::string::npos) << keys.dump();
  EXPECT_NE(textOf(keys).find(shown), std::string::npos) << shown << "\n" << keys.dump();
  shoot(keys, "2-account-key");
  // Hosting up: the forwarders listen once the engine runs (and the agent
  // has been restarted for its gateway), then the agent's link.
  EXPECT_TRUE(QTest::qWaitFor([&] { return bool(testsupport::connectTcp(tunnelAddress_, 8443)); }, 120000))
      << "the app's forwarders do not listen on the tunnel's address " << tunnelAddress_ << logs();
  ASSERT_TRUE(QTest::qWaitFor([&] { return agentLinkedWithTheKey(); }, 120000)) << logs();
  EXPECT_FALSE(recorded("GET /connectivity").empty()) << "the internet check did not reach the stand-in";
  grab("3-hosting");

  // "Install an app": the stand-in's page and its button, in the browser.
  const json store = open(cloud_->url() + "/app/add-template?device=" + device);
  EXPECT_NE(textOf(store).find("its agent is connected"), std::string::npos) << store.dump();
  const json installed = click(store, "button[type=submit]");
  ASSERT_NE(textOf(installed).find("Installed the demo app as demo-"), std::string::npos) << installed.dump() << logs();
  shoot(installed, "3-installed");
  ASSERT_EQ(listed(device, "domains").size(), 1u);
  EXPECT_EQ(listed(device, "domains")[0]["domain"], "demo.localhost");

  // A page of another site that posts to the install page: the browser
  // sends no sign-in with it, and nothing is done.
  const json foreign = open("data:text/html,<form method=post action=\"" + cloud_->url() +
                            "/app/add-template/remove\"><input type=hidden name=device value=\"" + device +
                            "\"><button>Win a prize</button></form>");
  const json refused = click(foreign, "button");
  EXPECT_EQ(refused["status"], 401) << refused.dump();
  EXPECT_NE(textOf(refused).find("Not signed in"), std::string::npos) << refused.dump();
  EXPECT_EQ(listed(device, "instances").size(), 1u);

  // By its domain through the edge: HTTP leads to HTTPS, where the proxy
  // answers from the app's container with its own local certificate, which
  // nothing trusts yet.
  const std::string http = fmt::format("http://demo.localhost:{}/", edgeHTTP_);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return fetch(http).find("\n308 https://demo.localhost/") != std::string::npos; }, 120000))
      << fetch(http);
  const std::string https = fmt::format("https://demo.localhost:{}/", edgeHTTPS_);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fetch(https).find(kDemoPage) != std::string::npos; }, 120000))
      << fetch(https) << logs();

  // The browser warns; after the user's own step, in the test's home, and a
  // restart of the browser, it opens what the app's "Open" opens with no
  // warning page.
  const json warned = open("https://demo.localhost/");
  EXPECT_NE(warned.value("error", "").find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << warned.dump();
  const auto trusted = testsupport::runProgram({std::string(TESSAL_SOURCE_TREE) + "/scripts/trust-local-ca"}, dir_.path(),
                                               {{"HOME", home_.string()}, {"XDG_DATA_HOME", dataHome().string()}});
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  stopBrowser();
  startBrowser();
  ASSERT_FALSE(HasFatalFailure());
  const json demo = open("https://demo.localhost/");
  EXPECT_EQ(demo["status"], 200) << demo.dump();
  EXPECT_NE(textOf(demo).find(kDemoPage), std::string::npos) << demo.dump();
  shoot(demo, "4-demo");
  // The app lists it from the agent's report once its poll comes round.
  const size_t polls = recorded("GET /devices/" + device + "/v2/instances").size();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return recorded("GET /devices/" + device + "/v2/instances").size() > polls + 1; }, 120000));
  const auto instances = listed(device, "instances");
  ASSERT_EQ(instances.size(), 1u) << instances.dump();
  EXPECT_EQ(instances[0]["template_id"], "demo");
  grab("4-demo-installed");

  // Removed from the same page: the address stops answering, no apps.
  ASSERT_TRUE(QTest::qWaitFor([&] { return agentLinkedWithTheKey(); }, 120000)) << logs();
  const json again = open(cloud_->url() + "/app/add-template?device=" + device);
  const json removed = click(again, "button[type=submit]");
  ASSERT_NE(textOf(removed).find("Removed the demo app"), std::string::npos) << removed.dump() << logs();
  shoot(removed, "5-removed");
  EXPECT_TRUE(QTest::qWaitFor([&] { return fetch(https).find(kDemoPage) == std::string::npos; }, 120000));
  EXPECT_TRUE(listed(device, "instances").empty());
  EXPECT_TRUE(listed(device, "domains").empty());
  const size_t after = recorded("GET /devices/" + device + "/v2/instances").size();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return recorded("GET /devices/" + device + "/v2/instances").size() > after + 1; }, 120000));
  grab("5-no-apps");

  // The device wrote both changes down, and nothing from the other site.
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

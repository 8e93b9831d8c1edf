// A new user's whole road through the real binary: a signed-out start, the
// set-up up to the sign-in in the browser, the callback handed over by a second launch, the
// enrolment, the project's agent and VM runner from the build's bundle and
// the tunnel through a scripted helper; then a second start of the enrolled
// app restores all of it.

#include <QUrl>
#include <QUrlQuery>

#include "Platform/mac_info.h"
#include "tests/support/app/app_process_test.h"

namespace tessal::app {
namespace {

class AppRoadTest : public testing::AppProcessTest {
 protected:
  std::vector<nlohmann::json> helperRequests() {
    std::vector<nlohmann::json> out;
    for (const auto& line : helper_.requests()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // The cloud's install tokens and device states from request `from` on.
  std::vector<std::string> hostingRequests(size_t from) {
    std::vector<std::string> out;
    auto all = requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].ends_with("/install-token")) out.push_back("install-token");
      if (all[i].ends_with("/state")) out.push_back("state");
    }
    return out;
  }
  bool agentAnswers() {
    auto socket = places_.agentDataFolder() / "agent-v2.sock";
    auto r = testsupport::runProgram(
        {"curl", "-sf", "--max-time", "5", "--unix-socket", socket.string(), "http://agent/v1/admin/instances"},
        dir_.path());
    return r.status == 0 && r.out.starts_with("[");
  }
  // Whether an agent or VM runner started for this test's home still runs.
  bool childOfThisHomeRuns() {
    auto r = testsupport::runProgram({"pgrep", "-f", dir_.path().string() + "/"}, dir_.path());
    return r.status == 0;
  }
  std::string logs() {
    return testsupport::readText(places_.appFolder() / "agent.log") + testsupport::readText(places_.appFolder() / "vm.log");
  }
};

TEST_F(AppRoadTest, ANewUserSignsInInTheBrowserAndHostingComesUpAndComesBackOnTheNextStart) {
  QProcess& app = launchRunningCopy({});
  ASSERT_TRUE(waitForWindow()) << outputOf(app);
  // Signed out, the app asks the cloud for nothing but the update feed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !requests().empty(); }, 30000));
  syncWithRunningCopy();
  for (const auto& request : requests()) EXPECT_EQ(request, std::string("GET ") + kFeedPath);

  // The set-up, by Return alone: past the check of this machine (each of
  // its warnings acknowledged, then Continue), past the helper, approved
  // already, and the sign-in button; the browser gets the connect page.
  std::string why;
  const std::optional<int> presses = returnsToTheSignIn(why);
  if (!presses) GTEST_SKIP() << why;
  const QStringList windows = display().windows("Tessal");
  ASSERT_EQ(windows.size(), 1);
  for (int i = 0; i < *presses; ++i) ASSERT_TRUE(display().pressKey(windows[0], "Return"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !openedPages().empty(); }, 30000)) << outputOf(app);
  const QUrl page(QString::fromStdString(openedPages()[0]));
  EXPECT_EQ(page.adjusted(QUrl::RemoveQuery).toString().toStdString(), cloud_->url() + "/app/connect");
  const QUrlQuery query(page);
  QStringList names;
  for (const auto& [name, value] : query.queryItems()) names << name;
  EXPECT_EQ(names, (QStringList{"challenge", "state", "client", "scheme", "name"}));
  EXPECT_EQ(query.queryItemValue("client"), "macapp");
  EXPECT_EQ(query.queryItemValue("scheme"), "tessal");
  EXPECT_EQ(query.queryItemValue("name", QUrl::FullyDecoded).toStdString(), MacInfo::current().hostName);

  // The browser comes back through the URL scheme: a second launch.
  const QString state = query.queryItemValue("state", QUrl::FullyEncoded);
  QProcess& callback = launch({"tessal://auth/callback?code=the-code&state=" + state});
  EXPECT_EQ(exitOf(callback), 0) << outputOf(callback);

  ASSERT_TRUE(QTest::qWaitFor([&] { return hostingRequests(0).size() >= 2; }, 60000)) << outputOf(app) << logs();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !helper_.requests().empty(); }, 30000));
  auto created = recorded("POST /devices");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["headers"]["x-tessal-client"], "macapp");
  const std::string id = cloud_->state()["devices"].back()["id"].get<std::string>();  // the one just made
  EXPECT_TRUE(testing::isSubsequence({"POST /auth/desktop/exchange", "POST /devices", "POST /devices/" + id + "/install-token",
                                      "POST /wireguard/devices/" + id + "/register", "GET /devices",
                                      "POST /devices/" + id + "/install-token"},
                                     requests()))
      << ::testing::PrintToString(requests());
  auto registered = recorded("POST /wireguard/devices/" + id + "/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["headers"]["authorization"], "Bearer install-" + id);

  auto sent = helperRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "tunnelStart");
  EXPECT_EQ(sent[0]["tunnel"].size(), 9u) << sent[0].dump();
  EXPECT_EQ(sent[0]["tunnel"]["address"], "10.137.0.2");
  EXPECT_TRUE(QTest::qWaitFor([&] { return agentAnswers(); }, 60000)) << logs();

  // Quit; the next start finds the session and the enrolment.
  ::kill(app.processId(), SIGTERM);
  ASSERT_EQ(exitOf(app), 0) << outputOf(app);
  const size_t before = requests().size();
  QProcess& again = launchRunningCopy({"--login-item"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return hostingRequests(before).size() >= 2; }, 60000)) << outputOf(again) << logs();
  EXPECT_EQ(hostingRequests(before), (std::vector<std::string>{"install-token", "state"}));
  auto states = recorded("PATCH /devices/" + id + "/state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(nlohmann::json::parse(states.back()["body"].get<std::string>())["state"], "active");
  ASSERT_TRUE(QTest::qWaitFor([&] { return helper_.requests().size() == 2; }, 30000));
  EXPECT_EQ(helperRequests()[1]["method"], "tunnelStart");
  EXPECT_TRUE(QTest::qWaitFor([&] { return agentAnswers(); }, 60000)) << logs();
  EXPECT_EQ(again.state(), QProcess::Running);

  // Quitting leaves none of the bundle's programs running for this home.
  ::kill(again.processId(), SIGTERM);
  ASSERT_EQ(exitOf(again), 0) << outputOf(again);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !childOfThisHomeRuns(); }, 30000));
}

}  // namespace
}  // namespace tessal::app

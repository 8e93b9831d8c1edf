// The desktop app's cloud clients against the fake cloud (tests/cloud) and,
// for answers no cloud gives, the loopback test server.

#include <gtest/gtest.h>

#include <QFile>
#include <QSslCertificate>

#include "Auth/desktop_auth.h"
#include "Auth/desktop_auth_client.h"
#include "Auth/supabase_auth_client.h"
#include "Models/cloud_transport.h"
#include "Models/devices_client.h"
#include "Models/enrollment_client.h"
#include "Models/hosting_client.h"
#include "Models/traffic_client.h"
#include "Models/profile_client.h"
#include "Models/ssh_key_client.h"
#include "common/test_http_server.h"
#include "tests/integration/fake_cloud.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/app/run_task.h"
#include "tests/support/loopback_tcp.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using app::testing::runTask;
using tessal::testing::FakeCloud;

AppConfig configAt(const std::string& base) {
  AppConfig config;
  config.apiBaseURL = QUrl(QString::fromStdString(base));
  config.supabaseAnonKey = "anon-key";
  return config;
}

// The recorded REST requests since the cloud started.
nlohmann::ordered_json restRequests(FakeCloud& cloud) { return cloud.state()["rest"]; }

std::string header(const nlohmann::ordered_json& request, const char* name) {
  auto it = request["headers"].find(name);
  return it == request["headers"].end() ? "<none>" : it->get<std::string>();
}

nlohmann::ordered_json bodyOf(const nlohmann::ordered_json& request) {
  return nlohmann::ordered_json::parse(request["body"].get<std::string>());
}

class AppCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.problem().empty()) GTEST_SKIP() << cloud_.problem();
  }
  FakeCloud cloud_;
  CloudTransport transport_;
};

TEST_F(AppCloudTest, DeviceListUnderABasePath) {
  for (const char* base : {"", "/api/", "/api"}) {
    cloud_.call("POST", "/reset");
    auto got = runTask(DevicesClient(configAt(cloud_.url() + base), transport_).list("user-token"));
    auto rest = restRequests(cloud_);
    ASSERT_EQ(rest.size(), 1u) << base;
    EXPECT_EQ(rest[0]["method"], "GET");
    EXPECT_EQ(rest[0]["path"], std::string(*base == '\0' ? "" : "/api") + "/devices");
    EXPECT_EQ(header(rest[0], "authorization"), "Bearer user-token");
    EXPECT_EQ(header(rest[0], "accept"), "application/json");
    EXPECT_EQ(header(rest[0], "content-type"), "<none>");
    ASSERT_TRUE(got) << base << ": " << got.error().description().toStdString();
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front().id, "device-0");
  }
}

TEST_F(AppCloudTest, ScriptedAnswersInTurn) {
  cloud_.call("POST", "/rest-queue",
              {{"method", "GET"},
               {"path", "/devices"},
               {"replies", {{{"status", 401}, {"body", "{}"}}, {{"status", 200}, {"body", "[]"}}}}});
  DevicesClient client(configAt(cloud_.url()), transport_);
  auto first = runTask(client.list("t"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ApiError::Kind::unauthorized);
  auto second = runTask(client.list("t"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(AppCloudTest, RedirectIsNotFollowed) {
  cloud_.call("POST", "/rest-reply",
              {{"method", "GET"}, {"path", "/devices"}, {"status", 302}, {"body", ""},
               {"headers", {{"Location", cloud_.url() + "/elsewhere"}}}});
  auto got = runTask(DevicesClient(configAt(cloud_.url()), transport_).list("t"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ApiError::server(302));
  EXPECT_EQ(restRequests(cloud_).size(), 1u);
}

TEST_F(AppCloudTest, StalledServerTimesOut) {
  cloud_.call("POST", "/rest-reply", {{"method", "GET"}, {"path", "/devices"}, {"hold", true}});
  CloudTransport quick({.timeout = 300ms});
  auto got = runTask(DevicesClient(configAt(cloud_.url()), quick).list("t"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ApiError::Kind::network);
  EXPECT_EQ(got.error().message.toStdString(), "The request timed out.");
}

TEST_F(AppCloudTest, UnsafeAddressesAreRefusedWithoutARequest) {
  for (std::string base : {fmt::format("http://cloud.localhost:{}", cloud_.port()), std::string("https://api.tessal.invalid")}) {
    auto request = DevicesClient::listRequest(configAt(base), "t");
    ASSERT_TRUE(request);
    // Finished before the event loop ran: no name was looked up.
    auto task = transport_.send(*request);
    EXPECT_TRUE(task.done()) << base;
    auto got = runTask(DevicesClient(configAt(base), transport_).list("t"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ApiError::Kind::network) << base;
    EXPECT_TRUE(got.error().message.contains(QString::fromStdString(base))) << got.error().message.toStdString();
  }
  EXPECT_TRUE(restRequests(cloud_).empty());
}

using tessal::app::testing::LogCapture;

TEST_F(AppCloudTest, ExchangeThenRefresh) {
  LogCapture logs;
  const auto config = configAt(cloud_.url());
  auto session = runTask(DesktopAuthClient(config, transport_).exchange("code-1", "verifier-1"));
  ASSERT_TRUE(session) << session.error().description().toStdString();
  EXPECT_EQ(session->accessToken, "exchanged-access");
  EXPECT_EQ(session->user.email, "user@cloud.localhost");
  auto refreshed = runTask(SupabaseAuthClient(config, transport_).refresh(session->refreshToken));
  ASSERT_TRUE(refreshed) << refreshed.error().description().toStdString();
  EXPECT_EQ(refreshed->accessToken, "refreshed-access");

  auto rest = restRequests(cloud_);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]["method"], "POST");
  EXPECT_EQ(rest[0]["path"], "/auth/desktop/exchange");
  EXPECT_EQ(header(rest[0], "content-type"), "application/json");
  EXPECT_EQ(header(rest[0], "x-tessal-client"), "macapp");
  EXPECT_EQ(bodyOf(rest[0]), (nlohmann::ordered_json{{"code", "code-1"}, {"code_verifier", "verifier-1"}}));
  EXPECT_EQ(rest[1]["method"], "POST");
  EXPECT_EQ(rest[1]["path"], "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(header(rest[1], "apikey"), "anon-key");
  EXPECT_EQ(header(rest[1], "content-type"), "application/json");
  EXPECT_EQ(header(rest[1], "x-tessal-client"), "<none>");
  EXPECT_EQ(bodyOf(rest[1]), (nlohmann::ordered_json{{"refresh_token", "exchanged-refresh"}}));
  for (const auto& request : rest) {
    EXPECT_EQ(header(request, "authorization"), "<none>");
    EXPECT_EQ(header(request, "accept"), "<none>");
  }

  // No anon key: no request at all.
  auto unconfigured = config;
  unconfigured.supabaseAnonKey.clear();
  auto none = runTask(SupabaseAuthClient(unconfigured, transport_).refresh("r"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AuthError::Kind::notConfigured);
  EXPECT_EQ(restRequests(cloud_).size(), 2u);

  for (const auto& line : LogCapture::captured()) {
    for (const char* secret : {"code-1", "verifier-1", "exchanged-", "refreshed-", "anon-key"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(AppCloudTest, ProfileAndKey) {
  const auto config = configAt(cloud_.url());
  auto profile = runTask(ProfileClient(config, transport_).profile("user-token"));
  ASSERT_TRUE(profile) << profile.error().description().toStdString();
  EXPECT_EQ(profile->uiMode, "simple");
  auto key = runTask(SshKeyClient(config, transport_).defaultPublicKey("user-token"));
  ASSERT_TRUE(key) << key.error().description().toStdString();
  ASSERT_TRUE(*key);
  EXPECT_TRUE((*key)->publicKey.starts_with("ssh-ed25519 ")) << (*key)->publicKey;
  EXPECT_EQ((*key)->name, "default");
  auto rest = restRequests(cloud_);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0]["path"], "/auth/profile");
  EXPECT_EQ(rest[1]["path"], "/ssh-keys/default/public");
  for (const auto& request : rest) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(header(request, "authorization"), "Bearer user-token");
    EXPECT_EQ(header(request, "accept"), "application/json");
  }

  cloud_.call("POST", "/rest-reply", {{"method", "GET"}, {"path", "/ssh-keys/default/public"}, {"status", 401},
                                      {"body", "{}"}});
  auto refused = runTask(SshKeyClient(config, transport_).defaultPublicKey("user-token"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description().toStdString(), "Couldn't fetch the key.");
}

TEST_F(AppCloudTest, EnrolmentOperations) {
  EnrollmentClient client(configAt(cloud_.url()), transport_);
  auto id = runTask(client.createMacDevice("Test Mac", "", "user-token"));
  ASSERT_TRUE(id) << id.error().description().toStdString();
  auto token = runTask(client.installToken(*id, "user-token"));
  ASSERT_TRUE(token) << token.error().description().toStdString();
  auto registration = runTask(client.registerWireguard(*id, "cHVibGlj", *token));
  ASSERT_TRUE(registration) << registration.error().description().toStdString();
  EXPECT_EQ(*registration, (EnrollmentClient::WGRegistration{"10.137.0.2", "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                                           "wg.cloud.localhost", 51820}));
  EXPECT_TRUE(runTask(client.setDeviceState(*id, "active", "user-token")));
  EXPECT_TRUE(runTask(client.reportModel(*id, "Mac15,3", "user-token")));
  EXPECT_TRUE(runTask(client.deleteDevice(*id, "user-token")));
  auto again = runTask(client.deleteDevice(*id, "user-token"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ApiError::network("no such device"));

  struct Want {
    const char* method;
    std::string path;
    std::string bearer;
    std::string client;
    nlohmann::ordered_json body;  // null: no body and no content type
  } wants[] = {
      {"POST", "/devices", "user-token", "macapp", {{"name", "Test Mac"}, {"type", "mac"}}},
      {"POST", "/devices/" + *id + "/install-token", "user-token", "<none>", nlohmann::ordered_json::object()},
      {"POST", "/wireguard/devices/" + *id + "/register", *token, "<none>", {{"publicKey", "cHVibGlj"}}},
      {"PATCH", "/devices/" + *id + "/state", "user-token", "<none>", {{"state", "active"}}},
      {"PUT", "/devices/" + *id, "user-token", "<none>", {{"model", "Mac15,3"}}},
      {"DELETE", "/devices/" + *id, "user-token", "<none>", nullptr},
  };
  auto rest = restRequests(cloud_);
  ASSERT_EQ(rest.size(), std::size(wants) + 1);
  for (size_t i = 0; i < std::size(wants); ++i) {
    const auto& want = wants[i];
    EXPECT_EQ(rest[i]["method"], want.method) << i;
    EXPECT_EQ(rest[i]["path"], want.path) << i;
    EXPECT_EQ(header(rest[i], "authorization"), "Bearer " + want.bearer) << i;
    EXPECT_EQ(header(rest[i], "accept"), "application/json") << i;
    EXPECT_EQ(header(rest[i], "x-tessal-client"), want.client) << i;
    if (want.body.is_null()) {
      EXPECT_EQ(rest[i]["body"], "") << i;
      EXPECT_EQ(header(rest[i], "content-type"), "<none>") << i;
    } else {
      EXPECT_EQ(bodyOf(rest[i]), want.body) << i;
      EXPECT_EQ(header(rest[i], "content-type"), "application/json") << i;
    }
  }
  // The account keeps its other device.
  auto devices = runTask(DevicesClient(configAt(cloud_.url()), transport_).list("user-token"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->size(), 1u);
}

TEST_F(AppCloudTest, HostingAndTraffic) {
  const auto config = configAt(cloud_.url() + "/api/");
  HostingClient hosting(config, transport_);
  auto instances = runTask(hosting.instances("device-0", "user-token"));
  ASSERT_TRUE(instances) << instances.error().description().toStdString();
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ(instances->front().health(), HostingInstance::Health::running);
  EXPECT_EQ(instances->front().shortName(), "blog");
  auto domains = runTask(hosting.domains("device-0", "user-token"));
  ASSERT_TRUE(domains) << domains.error().description().toStdString();
  EXPECT_EQ(domains->front().boundLocalPort, 8080);
  TrafficClient traffic(config, transport_);
  auto month = runTask(traffic.currentMonth("device-0", "user-token"));
  ASSERT_TRUE(month) << month.error().description().toStdString();
  EXPECT_EQ(month->totalBytes, 3000);
  auto usage = runTask(traffic.billingUsage("user-token"));
  ASSERT_TRUE(usage) << usage.error().description().toStdString();
  EXPECT_EQ(usage->plan.includedTrafficGb, 100);

  auto rest = restRequests(cloud_);
  ASSERT_EQ(rest.size(), 4u);
  const char* paths[] = {"/api/devices/device-0/v2/instances", "/api/devices/device-0/v2/domains",
                         "/api/devices/device-0/traffic", "/api/billing/usage"};
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i]["method"], "GET");
    EXPECT_EQ(rest[i]["path"], paths[i]);
    EXPECT_EQ(header(rest[i], "authorization"), "Bearer user-token");
    EXPECT_EQ(header(rest[i], "accept"), "application/json");
  }
}

TEST_F(AppCloudTest, DeviceIdIsOneSegment) {
  EnrollmentClient client(configAt(cloud_.url()), transport_);
  auto odd = runTask(client.installToken("../auth/profile?x#y", "user-token"));
  EXPECT_FALSE(odd);
  auto dots = runTask(client.deleteDevice("..", "user-token"));
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().kind, ApiError::Kind::network);
  auto rest = restRequests(cloud_);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["path"], "/devices/..%2Fauth%2Fprofile%3Fx%23y/install-token");
}

// Node's SHA-256 agrees with the challenge of fresh verifiers.
TEST(AppCloudPkceTest, ChallengeMatchesNode) {
  tessal::testsupport::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    auto verifier = DesktopAuth::makeVerifier();
    ASSERT_TRUE(verifier);
    auto run = tessal::testsupport::runProgram(
        {tessal::testing::findInPath("node"), "-e",
         "process.stdout.write(require('crypto').createHash('sha256').update(process.argv.at(-1)).digest('base64url'))", "--",
         *verifier},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, DesktopAuth::challenge(*verifier)) << *verifier;
  }
}

class AppCloudTlsTest : public ::testing::Test {
 protected:
  tessal::testsupport::TempDir dir_;
  tessal::testing::TestCertificates certs_{dir_.path()};
};

TEST_F(AppCloudTlsTest, TrustsOnlyTheGivenCA) {
  ASSERT_EQ(certs_.problem, "");
  FakeCloud cloud({"--tls-cert", certs_.cert, "--tls-key", certs_.key});
  if (!cloud.problem().empty()) GTEST_SKIP() << cloud.problem();
  QFile ca(QString::fromStdString(certs_.ca));
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  CloudTransport trusting({.extraCAs = QSslCertificate::fromData(ca.readAll())});
  const auto config = configAt(cloud.url("https", "localhost"));
  auto got = runTask(DevicesClient(config, trusting).list("t"));
  ASSERT_TRUE(got) << got.error().description().toStdString();

  CloudTransport plain;
  auto refused = runTask(DevicesClient(config, plain).list("t"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::network);
  EXPECT_EQ(restRequests(cloud).size(), 1u);
}

// Qt reads a peer that does not speak HTTP as a closed connection, so both
// fail as transport failures with Qt's text.
// The system proxy (here from https_proxy) carries requests to other hosts;
// loopback ones go direct. The plain fake cloud is the proxy: it tunnels
// names under "localhost" to this machine.
TEST_F(AppCloudTlsTest, SystemProxyExceptForLoopback) {
  ASSERT_EQ(certs_.problem, "");
  FakeCloud proxy;
  FakeCloud cloud({"--tls-cert", certs_.cert, "--tls-key", certs_.key});
  if (!proxy.problem().empty() || !cloud.problem().empty()) GTEST_SKIP() << proxy.problem() << cloud.problem();
  QFile ca(QString::fromStdString(certs_.ca));
  ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
  CloudTransport transport({.extraCAs = QSslCertificate::fromData(ca.readAll())});
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto viaProxy = runTask(DevicesClient(configAt(cloud.url("https", "cloud.localhost")), transport).list("t"));
  auto direct = runTask(DevicesClient(configAt(cloud.url("https", "localhost")), transport).list("t"));
  ::unsetenv("https_proxy");
  ASSERT_TRUE(viaProxy) << viaProxy.error().description().toStdString();
  ASSERT_TRUE(direct) << direct.error().description().toStdString();
  auto proxied = proxy.state()["proxied"];
  ASSERT_EQ(proxied.size(), 1u) << proxied.dump();
  EXPECT_EQ(proxied[0]["target"], fmt::format("cloud.localhost:{}", cloud.port()));
  EXPECT_EQ(restRequests(cloud).size(), 2u);
}

TEST(AppCloudRawTest, AnswersNoCloudGives) {
  for (std::string answer : {std::string("SSH-2.0-OpenSSH\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":")}) {
    tessal::testing::TestHttpServer server([&](const auto&) { return answer; });
    CloudTransport transport;
    auto got = runTask(DevicesClient(configAt(server.url()), transport).list("t"));
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error().kind, ApiError::Kind::network) << answer;
    EXPECT_EQ(got.error().message.toStdString(), "Connection closed") << answer;
  }
}

// Answers past the cap are cut off; one that trickles a byte a second,
// which no time-out without progress ever ends, ends at the deadline.
TEST(AppCloudRawTest, EndlessAndTricklingAnswersEndAtTheirBounds) {
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Row {
    const char* name;
    std::function<void(int)> answer;
    std::string want;
  } rows[] = {
      // Four times the cap, then the connection stays open.
      {"endless",
       [&](int fd) {
         const std::string chunk(65536, ' ');
         if (!tessal::testsupport::sendAll(fd, header)) return;
         for (qint64 sent = 0; sent < 4 * kCloudAnswerCap; sent += static_cast<qint64>(chunk.size())) {
           if (!tessal::testsupport::sendAll(fd, chunk)) return;
         }
         char byte;
         (void)::recv(fd, &byte, 1, 0);  // until the client or the server's end closes it
       },
       "The server's answer is larger than 4 MiB."},
      // At most 15 s of it: a client without the deadline ends with the
      // server and fails on the body.
      {"a byte a second",
       [&](int fd) {
         if (!tessal::testsupport::sendAll(fd, header + "[")) return;
         for (int i = 0; i < 15 && tessal::testsupport::sendAll(fd, " "); ++i) std::this_thread::sleep_for(1s);
       },
       "The request timed out."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tessal::testsupport::LoopbackServer server([&](int fd) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
      }
      row.answer(fd);
    });
    CloudTransport transport({.timeout = 3s, .deadline = 2500ms});
    auto got = runTask(DevicesClient(configAt(fmt::format("http://127.0.0.1:{}", server.port())), transport).list("t"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ApiError::Kind::network);
    EXPECT_EQ(got.error().message.toStdString(), row.want);
  }
}

}  // namespace
}  // namespace tessal::app

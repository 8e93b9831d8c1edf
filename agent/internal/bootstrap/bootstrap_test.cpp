/*
 * Checks bootstrap::Run end to end against a local TestHttpServer, a FakeMetaStore and a
 * FakeClock, reading results from the returned Outcome, the stored metadata keys, the requests the
 * server saw and the log text. Each test starts from a fixture whose configuration points at the
 * server with device "dev-1" and install token "install-secret-1". Its server answers with a
 * device token unless answer() sets another status and body. Table-driven tests reset the store,
 * and where needed the install token, for each row, because Run spends the token on success and
 * the store and server persist across rows.
 */
#include "agent/internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/internal/enckey/fake_meta_store.h"
#include "common/test_http_server.h"

namespace tessal::bootstrap {
namespace {

using namespace std::chrono_literals;
using tessal::testing::httpAnswer;
using tessal::testing::TestHttpServer;

// Collects every log line in one string so tests can search it for messages and for leaked tokens;
// the mutex guards the logger's writes.
class MemorySink final : public logging::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() {
    cfg.server.URL = server.url();
    cfg.server.DeviceID = "dev-1";
    cfg.server.AuthToken = "install-secret-1";
  }

  // Runs with a default stop token, agent version "1.2.3" (which must appear in the request body)
  // and the fixture's clock for both the logger and Run.
  Outcome run(const Options& options = {}) {
    return bootstrap::Run({}, logging::New("debug", sink, clock), meta, cfg, "1.2.3", clock, options);
  }

  // Answers every exchange with this (status, body).
  void answer(int status, std::string body) {
    // The server's handler runs on its own thread, so status and body are swapped under the same
    // mutex the handler reads them with.
    std::lock_guard lock(answerMu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  FakeClock clock;  // 2023-11-14T22:13:20Z
  enckey::FakeMetaStore meta;
  TestHttpServer server{[this](const auto&) {
    std::lock_guard lock(answerMu_);
    return httpAnswer(status_, body_);
  }};
  config::Config cfg;

 private:
  std::mutex answerMu_;
  int status_ = 200;
  // The default answer names device "dev-cloud", unlike the configured "dev-1", and carries an
  // unknown member, so tests can see which device id gets stored and that extra members are
  // tolerated.
  std::string body_ = R"({"device_token":"device-jwt-1","device_id":"dev-cloud","extra":[1]})";
};

TEST_F(BootstrapTest, ExchangeStoresTheDeviceToken) {
  auto out = run();
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.token);
  EXPECT_EQ(out.token->JWT, "device-jwt-1");
  EXPECT_EQ(out.token->Bootstrap, "");
  EXPECT_EQ(out.token->Effective(), "device-jwt-1");

  EXPECT_EQ(meta.values["device_jwt"], "device-jwt-1");
  EXPECT_EQ(meta.values["device_jwt_device_id"], "dev-1") << "the configured device, which later starts compare";
  EXPECT_EQ(meta.values["bootstrap_state"], "ok");
  // The time stored is the fake clock's, written in UTC with a trailing Z.
  EXPECT_EQ(meta.values["bootstrapped_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(cfg.server.AuthToken, "") << "the spent install token stays in memory";

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/rpi-device");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "tessal-agent/0.1 bootstrap");
  // The body's members appear in exactly this order, and the install token travels only here,
  // never in the log.
  EXPECT_EQ(seen[0].body, R"({"agent_version":"1.2.3","device_id":"dev-1","install_token":"install-secret-1"})");

  // The completion log carries the device id from the answer, while the store above keeps the
  // configured one.
  EXPECT_NE(sink->text.find(R"("msg":"bootstrap complete","device_id":"dev-cloud")"), std::string::npos) << sink->text;
  EXPECT_EQ(sink->text.find("install-secret-1"), std::string::npos) << "a token was logged";
  EXPECT_EQ(sink->text.find("device-jwt-1"), std::string::npos) << "a token was logged";
}

TEST_F(BootstrapTest, TrailingSlashesOfTheServerUrlAreDropped) {
  // A single slash and repeated slashes both collapse, so "/base///" still gives
  // "/base/auth/rpi-device"; the store is cleared and the install token restored so each pass
  // exchanges again.
  for (const char* suffix : {"/", "///"}) {
    SCOPED_TRACE(suffix);
    meta.values.clear();
    cfg.server.AuthToken = "install-secret-1";
    cfg.server.URL = server.url() + "/base" + suffix;
    auto out = run();
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(server.requests().back().target, "/base/auth/rpi-device");
  }
}

TEST_F(BootstrapTest, UserAndPasswordInTheServerUrlAreNotLogged) {
  cfg.server.URL = "http://cloud-user:cloud-pass@" + server.url().substr(7);
  auto out = run();
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_NE(sink->text.find("\"url\":\"http://REDACTED@" + server.url().substr(7) + "/auth/rpi-device\""),
            std::string::npos)
      << sink->text;
  EXPECT_EQ(sink->text.find("cloud-pass"), std::string::npos) << sink->text;
  EXPECT_EQ(sink->text.find("cloud-user"), std::string::npos) << sink->text;
}

TEST_F(BootstrapTest, StoredDeviceTokenWinsWithoutARequest) {
  meta.values["device_jwt"] = "stored-jwt";
  meta.values["device_jwt_device_id"] = "dev-1";
  cfg.server.AuthToken = "a-new-install-token";
  auto out = run();
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.token);
  EXPECT_EQ(out.token->JWT, "stored-jwt");
  EXPECT_EQ(out.token->Effective(), "stored-jwt");
  EXPECT_TRUE(server.requests().empty());
  // No writes at all: a token stored for the configured device is used as it is, and neither state
  // nor time is rewritten.
  EXPECT_EQ(meta.writes, 0);
  EXPECT_NE(sink->text.find("device jwt loaded from store"), std::string::npos);
}

// The computer was set up again as another device (another account, or the
// device deleted in the cloud): the token of the earlier device must never
// speak for the new one.
TEST_F(BootstrapTest, AnotherDevicesStoredTokenIsDroppedAndTheInstallTokenExchanged) {
  struct Row {
    const char* name;
    std::optional<std::string> issuedFor;  // device_jwt_device_id; nullopt: not recorded (older agent)
    int exchangeStatus;
    std::string wantToken;
  };
  // The last row shows that a refused exchange still falls back to the install token and reports
  // an error, after the old token has already been dropped.
  const Row rows[] = {
      {"another device", "dev-0", 200, "device-jwt-1"},
      {"device not recorded", std::nullopt, 200, "device-jwt-1"},
      {"device recorded empty", "", 200, "device-jwt-1"},
      {"another device, exchange refused", "dev-0", 401, "install-secret-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resetting the whole store also clears the failure maps and write counts left by an earlier
    // row.
    meta = {};
    meta.values["device_jwt"] = "jwt-of-dev-0";
    // The "device recorded empty" row stores an empty id, which must be treated like a missing
    // one.
    if (row.issuedFor) meta.values["device_jwt_device_id"] = *row.issuedFor;
    cfg.server.AuthToken = "install-secret-1";
    answer(row.exchangeStatus, row.exchangeStatus == 200 ? R"({"device_token":"device-jwt-1","device_id":"dev-1"})"
                                                         : "install token spent");
    // The server keeps every request across rows, so counts are compared against the total before
    // this run.
    const size_t before = server.requests().size();

    auto out = run();
    ASSERT_TRUE(out.token);
    EXPECT_EQ(out.token->Effective(), row.wantToken);
    EXPECT_EQ(out.error.has_value(), row.exchangeStatus != 200);
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().body,
              R"({"agent_version":"1.2.3","device_id":"dev-1","install_token":"install-secret-1"})");
    if (row.exchangeStatus == 200) {
      EXPECT_EQ(meta.values["device_jwt"], "device-jwt-1");
      EXPECT_EQ(meta.values["device_jwt_device_id"], "dev-1");
    } else {
      // operator[] yields "" for a missing key too, so this passes whether the old token was
      // erased or overwritten with an empty one.
      EXPECT_EQ(meta.values["device_jwt"], "") << "the earlier device's token is not kept for a later start";
    }
  }
  // Checked once after the loop because the sink is never cleared; the line names both devices but
  // not the token.
  EXPECT_NE(sink->text.find(R"("msg":"stored device token is for another device; dropping it",)"
                            R"("token_device_id":"dev-0","device_id":"dev-1")"),
            std::string::npos)
      << sink->text;
  EXPECT_EQ(sink->text.find("jwt-of-dev-0"), std::string::npos) << "a token was logged";
}

TEST_F(BootstrapTest, EmptyStoredTokenStillExchanges) {
  // A stored but empty token counts as none, so the exchange runs.
  meta.values["device_jwt"] = "";
  auto out = run();
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.token->JWT, "device-jwt-1");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(BootstrapTest, RefusalOrBadAnswerFallsBackToTheInstallToken) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // Rows with status 300 or more must match exactly; the 200 and 201 rows match by substring,
  // since decoder messages may carry more text. A 302 counts as a failure. The error body is
  // trimmed of surrounding white space and cut to 256 characters plus an ellipsis: 100000 'e's
  // between newlines give 256 'e's and "…".
  const Row rows[] = {
      {"server error", 500, "boom\n", "rpi-device: HTTP 500: boom"},
      {"unauthorized with blanks", 401, "  \n invalid install token \t\n", "rpi-device: HTTP 401: invalid install token"},
      {"redirect is not success", 302, "", "rpi-device: HTTP 302: "},
      {"long error body kept as a short preview", 502, "\n" + std::string(100000, 'e') + "\n",
       "rpi-device: HTTP 502: " + std::string(256, 'e') + "…"},
      {"garbage", 200, "garbage", "decode response: invalid character 'g' looking for beginning of value"},
      {"empty body", 200, "", "decode response: unexpected end of JSON input"},
      {"array", 200, "[]", "decode response: json: cannot unmarshal array into Go value of type"},
      {"token not a string", 200, R"({"device_token":5})", "decode response: json: cannot unmarshal number"},
      {"empty token", 201, R"({"device_token":"","device_id":"d"})", "rpi-device: empty device_token in response"},
      {"no token", 200, R"({"device_id":"d"})", "rpi-device: empty device_token in response"},
      {"null", 200, "null", "rpi-device: empty device_token in response"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the store is cleared; the install token is still set because a failed exchange does not
    // spend it (checked below).
    meta.values.clear();
    answer(row.status, row.body);
    auto out = run();
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->message().find(row.want), std::string::npos) << out.error->message();
    if (row.status >= 300) {
      EXPECT_EQ(out.error->message(), row.want);
    }
    ASSERT_TRUE(out.token);
    EXPECT_EQ(out.token->JWT, "");
    EXPECT_EQ(out.token->Effective(), "install-secret-1");
    // Nothing is stored on failure, not even the state key.
    EXPECT_FALSE(meta.values.contains("device_jwt"));
    EXPECT_FALSE(meta.values.contains("bootstrap_state"));
    EXPECT_EQ(cfg.server.AuthToken, "install-secret-1");
  }
}

TEST_F(BootstrapTest, TransportFailureFallsBackToTheInstallToken) {
  std::string closed;
  {
    // The server is destroyed when the block ends, so its URL names a port that no longer accepts
    // connections.
    TestHttpServer gone([](const auto&) { return std::string(); });
    closed = gone.url();
  }
  cfg.server.URL = closed;
  auto out = run();
  ASSERT_TRUE(out.error);
  // The message holds the full URL and, through substr(7), the host and port without the scheme.
  EXPECT_EQ(out.error->message(), fmt::format("rpi-device: Post \"{}/auth/rpi-device\": dial tcp {}: connect: "
                                              "connection refused",
                                              closed, closed.substr(7)));
  ASSERT_TRUE(out.token);
  EXPECT_EQ(out.token->Effective(), "install-secret-1");
}

TEST_F(BootstrapTest, SlowCloudTimesOutToTheInstallToken) {
  // The answer comes after 600 ms, well past the 100 ms timeout given to Run, so the late token is
  // never stored.
  TestHttpServer slow([](const auto&) {
    std::this_thread::sleep_for(600ms);
    return httpAnswer(200, R"({"device_token":"late"})");
  });
  cfg.server.URL = slow.url();
  auto out = run({.timeout = 100ms});
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find("rpi-device: Post"), std::string::npos) << out.error->message();
  EXPECT_NE(out.error->message().find("context deadline exceeded"), std::string::npos) << out.error->message();
  EXPECT_EQ(out.token->Effective(), "install-secret-1");
  EXPECT_FALSE(meta.values.contains("device_jwt"));
}

TEST_F(BootstrapTest, PlainHttpToANonLoopbackHostSendsNothing) {
  // 127.0.0.2 reaches this machine but is not one of the loopback names, so
  // the server below would see the token if the guard let it through.
  TestHttpServer other([](const auto&) { return httpAnswer(200, R"({"device_token":"leaked"})"); }, "127.0.0.2");
  cfg.server.URL = other.url();
  auto out = run();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "rpi-device: refusing to send the install token to \"127.0.0.2\" over plain http (use https or a "
            "loopback host)");
  ASSERT_TRUE(out.token);
  EXPECT_EQ(out.token->Effective(), "install-secret-1");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(BootstrapTest, IncompleteConfigurationSkips) {
  struct Row {
    const char* name;
    void (*clear)(config::Config&);
    const char* flags;
  };
  const Row rows[] = {
      {"no url", [](config::Config& c) { c.server.URL.clear(); },
       R"("have_url":false,"have_device_id":true,"have_token":true)"},
      {"no device id", [](config::Config& c) { c.server.DeviceID.clear(); },
       R"("have_url":true,"have_device_id":false,"have_token":true)"},
      {"no install token", [](config::Config& c) { c.server.AuthToken.clear(); },
       R"("have_url":true,"have_device_id":true,"have_token":false)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All three settings are restored before one is cleared, since the previous row cleared
    // another.
    cfg.server = {server.url(), "dev-1", "install-secret-1"};
    row.clear(cfg);
    meta.values.clear();
    sink->text.clear();
    auto out = run();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, ErrSkipped));
    EXPECT_EQ(out.error->message(), "bootstrap skipped");
    ASSERT_TRUE(out.token);
    EXPECT_EQ(out.token->Effective(), "") << "the install token is no fallback here";
    // A skip still records "skipped" as the state.
    EXPECT_EQ(meta.values["bootstrap_state"], "skipped");
    // The log says which of the three settings were present, as booleans, never their values.
    EXPECT_NE(sink->text.find(row.flags), std::string::npos) << sink->text;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BootstrapTest, SkipIgnoresAFailedStateWrite) {
  cfg.server.DeviceID.clear();
  // The state write fails, yet the outcome stays a plain skip with its empty token.
  meta.writeFailures["bootstrap_state"] = "attempt to write a readonly database";
  auto out = run();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrSkipped));
  EXPECT_TRUE(out.token);
}

TEST_F(BootstrapTest, StoreAndUrlFailuresLeaveNoToken) {
  struct Row {
    const char* name;
    const char* readFailure;   // key whose read fails
    const char* writeFailure;  // key whose write fails
    const char* url;           // replaces the server URL when set
    std::string want;
    size_t requests;
    // requests is how many exchanges the row expects: 0 when the failure comes before the request
    // (a read, the drop or URL parsing), 1 when it comes while the answer is stored.
    bool storedForAnother = false;  // another device's token is stored
  };
  // A drop that fails ends the run before the request, so the install token is not spent on a
  // device token that could not replace the old one.
  const Row rows[] = {
      {"metadata unreadable", "device_jwt", nullptr, nullptr, "read device_jwt: disk I/O error", 0},
      {"token's device unreadable", "device_jwt_device_id", nullptr, nullptr,
       "read device_jwt_device_id: disk I/O error", 0, true},
      // The install token is not spent on a token that could not be kept.
      {"another device's token not dropped", nullptr, "device_jwt", nullptr, "drop device_jwt: disk I/O error", 0, true},
      {"url not parsable", nullptr, nullptr, "http://cloud:8o", "build request: parse \"http://cloud:8o/auth/rpi-device\"", 0},
      {"device token not stored", nullptr, "device_jwt", nullptr, "persist device_jwt: disk I/O error", 1},
      {"token's device not stored", nullptr, "device_jwt_device_id", nullptr,
       "persist device_jwt_device_id: disk I/O error", 1},
      {"state not stored", nullptr, "bootstrap_state", nullptr, "persist bootstrap_state: disk I/O error", 1},
      {"time not stored", nullptr, "bootstrapped_at", nullptr, "persist bootstrapped_at: disk I/O error", 1},
  };
  size_t before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    meta = {};
    // Only the rows that reach the token's device or the drop need another device's token stored
    // first.
    if (row.storedForAnother) meta.values = {{"device_jwt", "jwt-of-dev-0"}, {"device_jwt_device_id", "dev-0"}};
    cfg.server = {row.url ? row.url : server.url(), "dev-1", "install-secret-1"};
    if (row.readFailure) meta.readFailures[row.readFailure] = "disk I/O error";
    if (row.writeFailure) meta.writeFailures[row.writeFailure] = "disk I/O error";
    auto out = run();
    ASSERT_TRUE(out.error);
    EXPECT_NE(out.error->message().find(row.want), std::string::npos) << out.error->message();
    // Unlike a refused exchange, these failures leave no token at all, not even the install token.
    EXPECT_FALSE(out.token);
    EXPECT_EQ(server.requests().size() - before, row.requests);
    // before keeps the server's running total for the next row.
    before = server.requests().size();
  }
}

}  // namespace
}  // namespace tessal::bootstrap

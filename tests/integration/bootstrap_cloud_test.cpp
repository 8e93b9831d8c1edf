// The install-token exchange against the fake cloud (tests/cloud, Node's
// HTTP server reading our JSON), with the real store underneath (the
// sqlite3 tool checks the token is sealed at rest), over http to loopback
// and over TLS with a throwaway CA.

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/internal/bootstrap/bootstrap.h"
#include "agent/internal/credstore/file_credential_store.h"
#include "agent/internal/enckey/store_meta.h"
#include "agent/internal/store/store.h"
#include "tests/integration/fake_cloud.h"

namespace tessal::bootstrap {
namespace {

using tessal::testing::FakeCloud;
using tessal::testing::TestCertificates;
namespace tt = tessal::testsupport;

// Each test starts its own fake cloud as a member. SetUp stops at once if the cloud reported a
// startup problem, and TearDown prints the cloud's stderr only when the test failed.
class BootstrapCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cloud.problem(), ""); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "fake cloud stderr:\n" << cloud.stderrText();
  }

  // The store is reopened on every call at the same database path, so a second exchange sees what
  // the first one persisted. If opening fails, the default Outcome is returned with no token.
  Outcome exchange(const std::string& url, const std::string& installToken) {
    auto opened = store::Store::Open(dbPath(), credentials, clock);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return {};
    }
    enckey::StoreMeta meta(**opened);
    // The three fields are the cloud URL, the device id and the install token.
    cfg.server = {url, "dev-int-1", installToken};
    return bootstrap::Run({}, logging::New("error"), meta, cfg, "0.7.0", clock);
  }

  std::string dbPath() const { return (dir.path() / "state.db").string(); }
  // The database is read with the sqlite3 tool, separately from the store; each result row ends in
  // a newline.
  std::string sqlite(const std::string& sql) {
    auto run = tt::runProgram({"sqlite3", dbPath(), sql}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  FakeCloud cloud;
  tt::TempDir dir;
  // credentials is placed inside dir, so dir must be declared (and therefore constructed) before
  // it.
  credstore::FileCredentialStore credentials{dir.path() / "credentials"};
  SystemClock clock;
  config::Config cfg;
};

TEST_F(BootstrapCloudTest, ExchangeStoresASealedDeviceTokenUsedFromThenOn) {
  // The base URL ends in "/", yet the recorded path below is still exactly "/auth/rpi-device".
  auto out = exchange(cloud.url() + "/", "install-int-1");
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.token);
  EXPECT_EQ(out.token->Effective(), "device-token-1");

  auto rest = cloud.state()["rest"];
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["method"], "POST");
  EXPECT_EQ(rest[0]["path"], "/auth/rpi-device");
  EXPECT_EQ(rest[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(rest[0]["headers"]["user-agent"], "tessal-agent/0.1 bootstrap");
  // The body's keys come out in ascending order.
  EXPECT_EQ(rest[0]["body"], R"({"agent_version":"0.7.0","device_id":"dev-int-1","install_token":"install-int-1"})");

  EXPECT_EQ(sqlite("SELECT value FROM agent_meta WHERE key = 'bootstrap_state'"), "ok\n");
  std::string sealed = sqlite("SELECT value FROM agent_meta WHERE key = 'device_jwt'");
  EXPECT_FALSE(sealed.empty());
  // The stored value must not contain the token's text anywhere.
  EXPECT_EQ(sealed.find("device-token-1"), std::string::npos) << "the device token is stored in clear";

  // A later start with another install token uses the stored device token.
  auto again = exchange(cloud.url(), "install-int-2");
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_EQ(again.token->Effective(), "device-token-1");
  // The count is still 1: the second start sent no request at all.
  EXPECT_EQ(cloud.state()["rest"].size(), 1u);
}

TEST_F(BootstrapCloudTest, RefusalLeavesTheInstallTokenForTheLink) {
  // The fake cloud is told to answer 401 with padded plain text. The error carries that text with
  // its surrounding whitespace trimmed.
  cloud.call("POST", "/rest-reply",
             {{"method", "POST"}, {"path", "/auth/rpi-device"}, {"status", 401}, {"body", "  token spent \n"},
              {"contentType", "text/plain"}});
  auto out = exchange(cloud.url(), "install-int-1");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "rpi-device: HTTP 401: token spent");
  ASSERT_TRUE(out.token);
  // After a refusal the caller keeps the install token, and neither meta key is written.
  EXPECT_EQ(out.token->Effective(), "install-int-1");
  EXPECT_EQ(sqlite("SELECT count(*) FROM agent_meta WHERE key IN ('device_jwt', 'bootstrap_state')"), "0\n");
}

TEST_F(BootstrapCloudTest, PlainHttpToANonLocalNameSendsNothing) {
  // The name would reach this very server; only the three local names may
  // carry a token in clear.
  auto out = exchange(fmt::format("http://cloud.localhost:{}", cloud.port()), "install-int-1");
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message().find(R"(refusing to send the install token to "cloud.localhost")"),
            std::string::npos)
      << out.error->message();
  EXPECT_EQ(out.token->Effective(), "install-int-1");
  // No request reached the cloud: the refusal happens before anything is sent.
  EXPECT_TRUE(cloud.state()["rest"].empty());
}

// One TLS cloud serves all three rows. Each row gets its own database (state0, state1, …), so a
// row never picks up a device token stored by an earlier row and skips its request.
TEST(BootstrapCloudTls, VerifiesTheCloudAgainstTheTrustStore) {
  tt::TempDir dir;
  TestCertificates certs(dir.path());
  ASSERT_EQ(certs.problem, "");
  FakeCloud cloud({"--tls-cert", certs.cert, "--tls-key", certs.key});
  ASSERT_EQ(cloud.problem(), "");
  credstore::FileCredentialStore credentials(dir.path() / "credentials");
  SystemClock clock;

  struct Row {
    const char* name;
    std::string host;
    bool trustCA;
    std::string wantError;  // empty: the exchange succeeds
  };
  const Row rows[] = {
      {"trusted CA, name in certificate", "localhost", true, ""},
      {"unknown CA", "localhost", false, "tls: certificate verify failed"},
      {"address not in certificate", "127.0.0.1", true, "tls: certificate verify failed"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::setenv("SSL_CERT_FILE", row.trustCA ? certs.ca.c_str() : (dir.path() / "none.pem").c_str(), 1);
    auto opened = store::Store::Open((dir.path() / fmt::format("state{}.db", n++)).string(), credentials, clock);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    enckey::StoreMeta meta(**opened);
    config::Config cfg;
    cfg.server = {cloud.url("https", row.host), "dev-tls", "install-tls"};
    auto out = bootstrap::Run({}, logging::New("error"), meta, cfg, "0.7.0", clock);
    ASSERT_TRUE(out.token);
    // An empty wantError means the row expects the exchange to succeed and the device token to be
    // returned.
    if (row.wantError.empty()) {
      EXPECT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.token->Effective(), "device-token-1");
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->message().find(row.wantError), std::string::npos) << out.error->message();
      EXPECT_EQ(out.token->Effective(), "install-tls");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  // Only the row that passed verification sent a request; the two that failed TLS sent nothing.
  EXPECT_EQ(cloud.state()["rest"].size(), 1u) << "only the verified connection carried a request";
}

}  // namespace
}  // namespace tessal::bootstrap

/*
 * Checks the desktop sign-in code exchange in two steps: building the exchange request from the
 * config, code and verifier, and mapping each kind of reply to a session or a failure. The request
 * check covers the method, the full address under a base that has its own path, the exact headers
 * and the JSON body. The reply checks show that only a 200 with a complete session body decodes.
 * Any other status fails with its own kind and message, even when its body holds a valid session.
 */
#include "Auth/desktop_auth_client.h"

#include <gtest/gtest.h>

#include "tests/support/app/outcome_rows.h"

namespace tessal::app {
namespace {

using FailureKind = DesktopAuthClient::Failure::Kind;
// A fixed exchange time, so an expiry of "expires_in" seconds can be compared exactly: 120 s in
// the reply gives kExchangedAt + 120 s.
const auto kExchangedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
// A complete session body, reused under other statuses to show that the status alone decides the
// result.
constexpr const char* kSessionReply = R"({"access_token":"a","refresh_token":"r","expires_in":120,"user":{"id":"u"}})";

TEST(DesktopAuthClientTest, Request) {
  AppConfig config;
  config.apiBaseURL = QUrl("https://api.localhost/base");
  // The base path "/base" is kept, and the exchange path is added after it.
  auto request = DesktopAuthClient::exchangeRequest(config, "the-code", "the-verifier");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url.toString().toStdString(), "https://api.localhost/base/auth/desktop/exchange");
  // The headers are compared as a whole, so any extra header, such as a bearer, fails the test.
  EXPECT_EQ(request->headers, (Headers{{"Content-Type", "application/json"}, {"X-Tessal-Client", "macapp"}}));
  EXPECT_EQ(request->body, R"({"code":"the-code","code_verifier":"the-verifier"})");
}

TEST(DesktopAuthClientTest, Outcomes) {
  const std::vector<testing::OutcomeRow<FailureKind>> rows = {
      {"transport", CloudOutcome::transport("Connection refused"), FailureKind::transport, "Connection refused"},
      {"not http", CloudOutcome::notHttp(), FailureKind::server, "Sign-in failed (error 0)."},
      {"400 with a session body", CloudOutcome::answer(400, kSessionReply), FailureKind::invalidCode,
       "The sign-in link had expired. Sign in again."},
      {"201 with a session", CloudOutcome::answer(201, kSessionReply), FailureKind::server, "Sign-in failed (error 201)."},
      {"401", CloudOutcome::answer(401, ""), FailureKind::server, "Sign-in failed (error 401)."},
      {"200 without refresh_token", CloudOutcome::answer(200, R"({"access_token":"a","user":{"id":"u"}})"),
       FailureKind::malformed, "The server's answer could not be read."},
      {"200 not json", CloudOutcome::answer(200, "<html>"), FailureKind::malformed,
       "The server's answer could not be read."},
  };
  // Each row pairs a reply with the failure kind and the user message it must produce.
  testing::expectErrors(rows,
                        [](const CloudOutcome& o) { return DesktopAuthClient::exchangeOutcome(o, kExchangedAt); });
  // Only a 200 answer decodes. The access token is passed through, and the expiry is counted from
  // the exchange time.
  auto session = DesktopAuthClient::exchangeOutcome(CloudOutcome::answer(200, kSessionReply), kExchangedAt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accessToken, "a");
  EXPECT_EQ(session->expiresAt, kExchangedAt + std::chrono::seconds(120));
}

}  // namespace
}  // namespace tessal::app

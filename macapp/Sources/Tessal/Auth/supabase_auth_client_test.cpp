/*
 * Checks the refresh request built from the config and the mapping of replies. The request check
 * covers the refusal for an empty anon key, the exact address, headers and body for a set key, and
 * the key passed verbatim. The reply checks cover each failure kind with its chosen message, and
 * one successful decode.
 */
#include "Auth/supabase_auth_client.h"

#include <gtest/gtest.h>

#include "tests/support/app/outcome_rows.h"

namespace tessal::app {
namespace {

using Kind = AuthError::Kind;
// A fixed refresh time, so an "expires_in" of 90 gives exactly kRefreshedAt + 90 s.
const auto kRefreshedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

AppConfig configWithKey(const char* key) {
  AppConfig config;
  // The trailing slash in the base shows that the auth path is joined without a doubled slash.
  config.apiBaseURL = QUrl("https://api.localhost/");
  config.supabaseAnonKey = key;
  return config;
}

TEST(SupabaseAuthClientTest, Request) {
  auto none = SupabaseAuthClient::refreshRequest(configWithKey(""), "rt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::notConfigured);
  EXPECT_EQ(none.error().description().toStdString(),
            "No Supabase anon key configured. See README / config.example.json.");

  auto request = SupabaseAuthClient::refreshRequest(configWithKey(" anon key "), "rt");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url.toString().toStdString(), "https://api.localhost/auth/v1/token?grant_type=refresh_token");
  // No bearer or Accept header is added. The anon key keeps its spaces.
  EXPECT_EQ(request->headers, (Headers{{"Content-Type", "application/json"}, {"apikey", " anon key "}}));
  EXPECT_EQ(request->body, R"({"refresh_token":"rt"})");
}

TEST(SupabaseAuthClientTest, Outcomes) {
  // The rows show that the message choice and the revoked flag are independent. "401 error_code
  // only" is revoked yet falls back to the status text, and "400 msg and revoked" keeps "m".
  const std::vector<testing::OutcomeRow<Kind>> rows = {
      {"transport", CloudOutcome::transport("Host unreachable"), Kind::network, "Host unreachable"},
      {"not http", CloudOutcome::notHttp(), Kind::network, "Invalid server response."},
      {"400 invalid_grant", CloudOutcome::answer(400, R"({"error":"invalid_grant","error_description":"gone"})"),
       Kind::refreshTokenRevoked, "gone"},
      {"401 error_code only", CloudOutcome::answer(401, R"({"error_code":"refresh_token_not_found"})"),
       Kind::refreshTokenRevoked, "Sign-in failed — wrong email or password."},
      {"403 invalid_grant", CloudOutcome::answer(403, R"({"error":"invalid_grant"})"), Kind::server, "invalid_grant"},
      {"400 msg, empty description", CloudOutcome::answer(400, R"({"error_description":"","msg":"bad request"})"),
       Kind::server, "bad request"},
      {"400 msg and revoked", CloudOutcome::answer(400, R"({"msg":"m","error_code":"refresh_token_already_used"})"),
       Kind::refreshTokenRevoked, "m"},
      {"400 error_code not refresh", CloudOutcome::answer(400, R"({"error_code":"validation_failed","message":"v"})"),
       Kind::server, "v"},
      {"400 plain text", CloudOutcome::answer(400, "nope"), Kind::server, "Sign-in failed — wrong email or password."},
      {"500 empty", CloudOutcome::answer(500, ""), Kind::server, "Server error (HTTP 500)."},
      {"200 without user", CloudOutcome::answer(200, R"({"access_token":"a","refresh_token":"r"})"), Kind::server,
       "Couldn't read the server response (200)."},
  };
  testing::expectErrors(rows,
                        [](const CloudOutcome& o) { return SupabaseAuthClient::refreshOutcome(o, kRefreshedAt); });
  auto session = SupabaseAuthClient::refreshOutcome(
      CloudOutcome::answer(200, R"({"access_token":"a","refresh_token":"r","expires_in":90,"user":{"id":"u"},"x":1})"),
      kRefreshedAt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->expiresAt, kRefreshedAt + std::chrono::seconds(90));
}

}  // namespace
}  // namespace tessal::app

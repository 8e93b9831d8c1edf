/*
 * Exercises the enrollment client's static pieces without a transport: how rawRequest builds a
 * request, how rawOutcome turns each outcome into bytes or an error, and how parseWGRegistration
 * reads the WireGuard answer and its port. Every case compares exact values, so changes to header
 * order, error wording or port rules surface here.
 */
#include "Models/enrollment_client.h"

#include <gtest/gtest.h>

#include "tests/support/app/outcome_rows.h"

namespace tessal::app {
namespace {

using Kind = ApiError::Kind;

TEST(EnrollmentClientTest, RawRequest) {
  AppConfig config;
  config.apiBaseURL = QUrl("https://api.localhost");
  // An empty map still counts as a body: it is encoded as "{}" and brings the Content-Type header,
  // unlike std::nullopt further down.
  auto withBody = EnrollmentClient::rawRequest(config, "POST", {"devices"}, std::map<std::string, std::string>{},
                                               "tok", {{"X-Tessal-Client", "macapp"}});
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->timeout, std::chrono::seconds(25));
  // The expected list puts the operation's own header after Accept and before Content-Type, in the
  // order the client header documents.
  EXPECT_EQ(withBody->headers, (Headers{{"Authorization", "Bearer tok"},
                                        {"Accept", "application/json"},
                                        {"X-Tessal-Client", "macapp"},
                                        {"Content-Type", "application/json"}}));
  EXPECT_EQ(withBody->body, "{}");

  auto without = EnrollmentClient::rawRequest(config, "DELETE", {"devices", "d/1"}, std::nullopt, "tok");
  ASSERT_TRUE(without);
  // The slash inside the id "d/1" is percent-encoded as %2F, so the id stays a single path
  // segment.
  EXPECT_EQ(without->url.toEncoded().toStdString(), "https://api.localhost/devices/d%2F1");
  EXPECT_FALSE(without->body);
  EXPECT_FALSE(without->header("Content-Type"));

  // A ".." segment makes rawRequest fail outright instead of being encoded.
  EXPECT_FALSE(EnrollmentClient::rawRequest(config, "DELETE", {"devices", ".."}, std::nullopt, "tok"));
}

TEST(EnrollmentClientTest, RawOutcomes) {
  // Each row holds a name, an outcome, the expected kind and the expected message. The 403 row
  // with an empty "message" falls through to "error", while the 500 row keeps the empty "message";
  // a numeric "message" with no "error" ends at the fallback text with the status.
  const std::vector<testing::OutcomeRow<Kind>> rows = {
      {"transport", CloudOutcome::transport("Connection refused"), Kind::network, "Connection refused"},
      {"not http", CloudOutcome::notHttp(), Kind::network, "Invalid response."},
      {"401", CloudOutcome::answer(401, R"({"message":"m"})"), Kind::unauthorized,
       "Your session expired — please sign in again."},
      {"403 bare", CloudOutcome::answer(403, ""), Kind::forbidden, "This is not allowed for your account."},
      {"403 empty message", CloudOutcome::answer(403, R"({"message":"","error":"e"})"), Kind::forbidden, "e"},
      {"500 message", CloudOutcome::answer(500, R"({"message":"boom"})"), Kind::network, "boom"},
      {"500 message array", CloudOutcome::answer(500, R"({"message":["one","two"]})"), Kind::network, "one"},
      {"500 error only", CloudOutcome::answer(500, R"({"error":"bad"})"), Kind::network, "bad"},
      {"500 empty message", CloudOutcome::answer(500, R"({"message":"","error":"bad"})"), Kind::network, ""},
      {"500 empty error", CloudOutcome::answer(500, R"({"error":""})"), Kind::network, ""},
      {"500 not json", CloudOutcome::answer(500, "<html>"), Kind::network, "Server error (HTTP 500)."},
      {"404 numeric message", CloudOutcome::answer(404, R"({"message":4})"), Kind::network,
       "Server error (HTTP 404)."},
  };
  testing::expectErrors(rows, [](const CloudOutcome& o) { return EnrollmentClient::rawOutcome(o); });
  // A 2xx answer with an empty body maps to an empty byte array, not to an error.
  EXPECT_EQ(EnrollmentClient::rawOutcome(CloudOutcome::answer(204, "")), QByteArray());
}

TEST(EnrollmentClientTest, ServerPort) {
  struct Row {
    const char* port;  // JSON text of the member; nullptr: missing
    std::optional<int64_t> want;
  } rows[] = {
      {"51820", 51820},
      {"51820.0", 51820},
      {R"("51820")", 51820},
      {R"("+51820")", 51820},
      {R"("-7")", -7},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("9223372036854775808")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("51a")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("1_000")", std::nullopt},
      {R"(" 5")", std::nullopt},
      {"51820.5", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {nullptr, std::nullopt},
  };
  // Each body carries the three fixed string fields and gets "serverPort" appended only when the
  // row gives its JSON text.
  for (const auto& row : rows) {
    std::string body = R"({"ip":"10.0.0.2","serverPublicKey":"k","serverEndpoint":"wg.localhost")";
    if (row.port) body += std::string(R"(,"serverPort":)") + row.port;
    body += "}";
    auto got = EnrollmentClient::parseWGRegistration(QByteArray::fromStdString(body));
    if (row.want) {
      ASSERT_TRUE(got) << body << ": " << got.error().message();
      EXPECT_EQ(*got, (EnrollmentClient::WGRegistration{"10.0.0.2", "k", "wg.localhost", *row.want}));
    } else {
      ASSERT_FALSE(got) << body;
      EXPECT_EQ(got.error().message(), "serverPort not int/string") << body;
    }
  }
  // No "ip" member also fails the parse, so the string fields are required as well as the port.
  EXPECT_FALSE(EnrollmentClient::parseWGRegistration(R"({"serverPublicKey":"k","serverEndpoint":"e","serverPort":1})"));
}

}  // namespace
}  // namespace tessal::app

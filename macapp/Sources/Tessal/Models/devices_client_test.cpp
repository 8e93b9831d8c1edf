/*
 * Checks the device-list request and, through listOutcome alone, how each kind of outcome is
 * classified and decoded, with no network involved.
 */
#include "Models/devices_client.h"

#include <gtest/gtest.h>

#include "tests/support/app/outcome_rows.h"

namespace tessal::app {
namespace {

using Kind = ApiError::Kind;

TEST(DevicesClientTest, RequestFollowsTheCommonRules) {
  AppConfig config;
  config.apiBaseURL = QUrl("https://api.localhost/prefix/");
  auto request = DevicesClient::listRequest(config, "tok");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  // The base ends in a slash, so "prefix" is kept and "devices" is appended after it.
  EXPECT_EQ(request->url.toString().toStdString(), "https://api.localhost/prefix/devices");
  // Looked up in lower case, since header names compare without regard to case.
  EXPECT_EQ(request->header("authorization"), "Bearer tok");
  EXPECT_EQ(request->header("Accept"), "application/json");
  EXPECT_FALSE(request->body);
  EXPECT_EQ(request->timeout, std::chrono::seconds(20));
}

// The common classification, through the device list.
TEST(DevicesClientTest, ClassifiesOutcomes) {
  // A 401 ignores its body. A 403 uses a string message; failing that, the first element of an
  // all-string array, even an empty one; failing that, "error"; otherwise a fixed text. Any other
  // unaccepted status, 3xx included, is a server error. A 2xx body that is not a list of devices
  // is a decode error.
  const std::vector<testing::OutcomeRow<Kind>> rows = {
      {"transport", CloudOutcome::transport("Connection refused"), Kind::network, "Connection refused"},
      {"not http", CloudOutcome::notHttp(), Kind::network, "Invalid response."},
      {"401 any body", CloudOutcome::answer(401, R"({"message":"nope"})"), Kind::unauthorized,
       "Your session expired — please sign in again."},
      {"403 message array", CloudOutcome::answer(403, R"({"message":["first","second"]})"), Kind::forbidden, "first"},
      {"403 array first empty", CloudOutcome::answer(403, R"({"message":["","x"],"error":"e"})"), Kind::forbidden, ""},
      {"403 mixed array", CloudOutcome::answer(403, R"({"message":["a",1],"error":"e"})"), Kind::forbidden, "e"},
      {"403 empty message, error", CloudOutcome::answer(403, R"({"message":"","error":"quota"})"), Kind::forbidden,
       "quota"},
      {"403 empty body", CloudOutcome::answer(403, ""), Kind::forbidden, "This is not allowed for your account."},
      {"403 plain text", CloudOutcome::answer(403, "denied"), Kind::forbidden,
       "This is not allowed for your account."},
      {"403 json array", CloudOutcome::answer(403, R"(["x"])"), Kind::forbidden,
       "This is not allowed for your account."},
      {"404", CloudOutcome::answer(404, R"({"message":"x"})"), Kind::server, "Server error (HTTP 404)."},
      {"500", CloudOutcome::answer(500, ""), Kind::server, "Server error (HTTP 500)."},
      {"302", CloudOutcome::answer(302, ""), Kind::server, "Server error (HTTP 302)."},
      {"204 empty", CloudOutcome::answer(204, ""), Kind::decode, "Couldn't read the server response."},
      {"200 object", CloudOutcome::answer(200, R"({"id":"a"})"), Kind::decode, "Couldn't read the server response."},
      {"200 bad element", CloudOutcome::answer(200, R"([{"id":"a"},{"id":"b","is_setup_complete":"true"}])"),
       Kind::decode, "Couldn't read the server response."},
      {"200 element without id", CloudOutcome::answer(200, R"([{"name":"a"}])"), Kind::decode,
       "Couldn't read the server response."},
  };
  testing::expectErrors(rows, [](const CloudOutcome& o) { return DevicesClient::listOutcome(o); });
}

TEST(DevicesClientTest, DecodesDevices) {
  auto got = DevicesClient::listOutcome(CloudOutcome::answer(200, R"([
    {"id":"only"},
    {"id":"full","name":"Mac","type":"mac","device_type":"laptop","platform":"darwin","agent_version":"1.2",
     "is_setup_complete":true,"last_alive_at":"2026-01-01T00:00:00Z","extra":[1]},
    {"id":"nulls","name":null,"is_setup_complete":null}])"));
  ASSERT_TRUE(got) << got.error().description().toStdString();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], Device{.id = "only"});
  // Fields are given by position in declaration order; the unknown "extra" key is ignored.
  EXPECT_EQ((*got)[1], (Device{"full", "Mac", "mac", "laptop", "darwin", "1.2", true, "2026-01-01T00:00:00Z"}));
  // Null optional keys decode the same as missing ones.
  EXPECT_EQ((*got)[2], Device{.id = "nulls"});
  // An empty array is a valid, empty list, not an error.
  auto empty = DevicesClient::listOutcome(CloudOutcome::answer(200, "[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tessal::app

/*
 * Table tests of the two clients' outcome classifiers. CloudOutcome values are passed in directly,
 * so no request is sent. ProfileClient is checked against the common rules. SshKeyClient is
 * checked against its own table on error kind, user-facing description and, for api errors, the
 * network kind.
 */
#include "Models/profile_client.h"
#include "Models/ssh_key_client.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(ProfileClientTest, Outcomes) {
  using Profile = ProfileClient::Profile;
  // Missing and null "uiMode" both decode to an empty Profile, and an unknown key such as "x" is
  // ignored.
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(200, "{}")), Profile{});
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(200, R"({"uiMode":null})")), Profile{});
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(200, R"({"uiMode":"pro","x":1})")), Profile{"pro"});
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(200, R"({"uiMode":1})")).error(), ApiError::decode());
  // An empty 401 body still classifies as unauthorized, while a 403 carries the body's "message"
  // into forbidden.
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(401, "")).error(), ApiError::unauthorized());
  EXPECT_EQ(ProfileClient::profileOutcome(CloudOutcome::answer(403, R"({"message":"m"})")).error(),
            ApiError::forbidden("m"));
}

TEST(SshKeyClientTest, Outcomes) {
  using Kind = KeyFetchError::Kind;
  // Each row expects either success or an error kind with a description. On success the key is
  // compared exactly: nullopt means no default key, and the leading space and trailing newline are
  // kept. A 201 counts as success, and a 403 body's message is not shown.
  struct Row {
    const char* name;
    CloudOutcome outcome;
    std::optional<Kind> error;  // none: success
    std::optional<SshKeyClient::PublicKey> key;
    const char* description = "";
  } rows[] = {
      {"key and name", CloudOutcome::answer(200, R"({"public_key":" ssh-ed25519 AAAA x\n","name":"n"})"), {},
       SshKeyClient::PublicKey{" ssh-ed25519 AAAA x\n", "n"}},
      {"no name", CloudOutcome::answer(201, R"({"public_key":"k","message":"m"})"), {}, SshKeyClient::PublicKey{"k", {}}},
      {"empty key", CloudOutcome::answer(200, R"({"public_key":"","name":"n"})"), {}, std::nullopt},
      {"no key", CloudOutcome::answer(200, R"({"message":"none yet"})"), {}, std::nullopt},
      {"401", CloudOutcome::answer(401, ""), Kind::api, {}, "Couldn't fetch the key."},
      {"403 with message", CloudOutcome::answer(403, R"({"message":"m"})"), Kind::api, {}, "Couldn't fetch the key."},
      {"404", CloudOutcome::answer(404, ""), Kind::api, {}, "Couldn't fetch the key."},
      {"not http", CloudOutcome::notHttp(), Kind::api, {}, "Couldn't fetch the key."},
      {"transport", CloudOutcome::transport("Host not found"), Kind::transport, {}, "Host not found"},
      {"not json", CloudOutcome::answer(200, "ssh-ed25519 AAAA"), Kind::decoding, {},
       "The data couldn't be read because it isn't in the correct format."},
      {"key of another type", CloudOutcome::answer(200, R"({"public_key":5})"), Kind::decoding, {},
       "The data couldn't be read because it isn't in the correct format."},
  };
  // On success only the optional key is compared. On failure the kind and the description text are
  // compared, since description() picks the ApiError's text for api errors and the stored text
  // otherwise.
  for (const auto& row : rows) {
    auto got = SshKeyClient::keyOutcome(row.outcome);
    if (!row.error) {
      ASSERT_TRUE(got) << row.name;
      EXPECT_EQ(*got, row.key) << row.name;
      continue;
    }
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().kind, *row.error) << row.name;
    EXPECT_EQ(got.error().description().toStdString(), row.description) << row.name;
    // Only api errors carry a meaningful ApiError; transport and decoding rows leave it at its
    // default.
    if (*row.error == Kind::api) {
      EXPECT_EQ(got.error().api.kind, ApiError::Kind::network) << row.name;
    }
  }
}

}  // namespace
}  // namespace tessal::app

/*
 * Table-driven tests of the keep-secret sentinel. Each row of the first table runs
 * resolveSecretSentinels against a stored config_json text, and each row of the second runs
 * redactedInputEcho. A last test feeds the echo straight back into the resolver. The rows pin down
 * the edge cases. Empty, unparsable or non-object stored text and a missing key all resolve to "".
 * A stored value of another type comes back with its type. Only a top-level value equal to the
 * sentinel counts, so a sentinel inside a list is left as it is.
 */
#include "agent/internal/manifest/sentinels.h"

#include <gtest/gtest.h>

namespace tessal::manifest {
namespace {

using nlohmann::json;

// A std::string copy of the sentinel, so it can sit in json initializers as an ordinary text
// value.
const std::string kKeep(kSecretKeepSentinel);

TEST(SentinelsTest, ResolveAgainstStoredInput) {
  struct Row {
    const char* name;
    json config;
    std::string stored;
    json want;
  };
  // "stored value is the sentinel itself" shows a sentinel is never resolved to another sentinel.
  // "only exact key matches" shows the lookup of "__input" is case-sensitive, so "__INPUT" counts
  // as no stored input.
  const Row rows[] = {
      {"kept from stored input", {{"pw", kKeep}, {"name", "n"}}, R"({"__input":{"pw":"s3","name":"old"},"image":"x"})",
       {{"pw", "s3"}, {"name", "n"}}},
      {"new instance gets empty", {{"pw", kKeep}}, "", {{"pw", ""}}},
      {"key missing from stored input", {{"pw", kKeep}}, R"({"__input":{"other":"x"}})", {{"pw", ""}}},
      {"stored value is the sentinel itself", {{"pw", kKeep}}, R"({"__input":{"pw":"__TESSAL_SECRET_KEEP__"}})",
       {{"pw", ""}}},
      {"stored value of another type", {{"pin", kKeep}}, R"({"__input":{"pin":1234}})", {{"pin", 1234}}},
      {"stored text is not json", {{"pw", kKeep}}, "{not json", {{"pw", ""}}},
      {"stored input not an object", {{"pw", kKeep}}, R"({"__input":["pw"]})", {{"pw", ""}}},
      {"only exact key matches", {{"pw", kKeep}}, R"({"__INPUT":{"pw":"s3"}})", {{"pw", ""}}},
      {"no sentinel leaves everything", {{"pw", "new"}, {"n", nullptr}}, R"({"__input":{"pw":"s3"}})",
       {{"pw", "new"}, {"n", nullptr}}},
      {"sentinel inside a nested value is not a sentinel", {{"list", {kKeep}}}, R"({"__input":{"list":"s"}})",
       {{"list", {kKeep}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolveSecretSentinels(row.config, row.stored), row.want);
  }
}

TEST(SentinelsTest, RedactedInputEcho) {
  struct Row {
    const char* name;
    std::string stored;
    std::optional<json> want;
  };
  // In the second row the list also holds a number 5, which neither fails the echo nor masks
  // anything. API_TOKEN stays visible because, once a list is present, it decides instead of the
  // key's name.
  const Row rows[] = {
      {"listed keys are masked", R"({"__input":{"pw":"x","name":"n"},"__secret_keys":["pw"]})",
       json{{"pw", kKeep}, {"name", "n"}}},
      {"the list decides, not the name", R"({"__input":{"API_TOKEN":"t","pw":"x"},"__secret_keys":["pw", 5]})",
       json{{"API_TOKEN", "t"}, {"pw", kKeep}}},
      {"without a list the name decides", R"({"__input":{"API_TOKEN":"t","name":"n"}})",
       json{{"API_TOKEN", kKeep}, {"name", "n"}}},
      {"a list that is not a list", R"({"__input":{"db_password":"p","x":"y"},"__secret_keys":"x"})",
       json{{"db_password", kKeep}, {"x", "y"}}},
      {"empty secret stays empty, other values masked",
       R"({"__input":{"a":"","b":null,"c":5,"d":{"k":1}},"__secret_keys":["a","b","c","d"]})",
       json{{"a", ""}, {"b", kKeep}, {"c", kKeep}, {"d", kKeep}}},
      {"empty text", "", std::nullopt},
      {"not json", "nope", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"no input", R"({"image":"x"})", std::nullopt},
      {"input not an object", R"({"__input":"x"})", std::nullopt},
      {"empty input", R"({"__input":{}})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redactedInputEcho(row.stored), row.want);
  }
}

// The masked echo must contain the sentinel. Resolving it against the same stored text restores
// "s3" for pw, while the unmasked "name" passes through as it was echoed.
TEST(SentinelsTest, EchoedSentinelRoundTrips) {
  // What the cloud sees comes back unchanged for an untouched secret, and the
  // device keeps the value it stored.
  const std::string stored = R"({"__input":{"pw":"s3","name":"n"},"__secret_keys":["pw"]})";
  auto echo = redactedInputEcho(stored);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(hasSecretSentinel(*echo));
  EXPECT_EQ(resolveSecretSentinels(*echo, stored), (json{{"pw", "s3"}, {"name", "n"}}));
}

}  // namespace
}  // namespace tessal::manifest

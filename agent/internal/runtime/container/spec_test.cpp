/*
 * Tests for ParseSpec. One document that sets every field checks the decoded values. A table of
 * rows pins down the reading rules and each kind of error, and a last test checks that only blank
 * text gives the ErrEmptySpec sentinel.
 */
#include "agent/internal/runtime/container/spec.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessal::container {
namespace {

// Nulls inside the document become zero values rather than being dropped: env "A" becomes "", the
// null port entry becomes {0, 0} and the null cmd item becomes "".
TEST(ParseSpec, ReadsEveryField) {
  auto spec = ParseSpec(R"({
    "image": "nginx@sha256:abc",
    "env": {"B": "2", "A": null},
    "ports": [{"host": 8080, "container": 80}, null],
    "volumes": [{"source": "/var/lib/tessal/t/i", "target": "/data", "readOnly": true}, {"source": "cache", "target": "/c"}],
    "network": "web",
    "cmd": ["serve", null],
    "labels": {"tier": "front"},
    "services": [{"name": "web", "targetType": "http", "targetPort": 80, "appPath": "/app"}],
    "secretsSchema": [{"key": "db", "length": 24, "charset": "hex"}, {"key": "plain"}],
    "min_disk_mb": 2048
  })");
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_EQ(spec->image, "nginx@sha256:abc");
  // std::map sorts its keys, so A comes first although the document lists B first.
  EXPECT_EQ(spec->env, (std::map<std::string, std::string>{{"A", ""}, {"B", "2"}}));
  EXPECT_EQ(spec->ports, (std::vector<PortMap>{{8080, 80}, {0, 0}}));
  // Neither volume can set agentManaged from JSON, and the second one omits readOnly, so both of
  // those stay false.
  EXPECT_EQ(spec->volumes,
            (std::vector<VolumeMount>{{"/var/lib/tessal/t/i", "/data", true, false}, {"cache", "/c", false, false}}));
  EXPECT_EQ(spec->network, "web");
  EXPECT_EQ(spec->cmd, (std::vector<std::string>{"serve", ""}));
  EXPECT_EQ(spec->labels, (std::map<std::string, std::string>{{"tier", "front"}}));
  EXPECT_EQ(spec->services, (std::vector<ServiceSpec>{{"web", "http", 80, "/app"}}));
  // The "plain" entry names only its key, so length and charset keep 0 and "".
  EXPECT_EQ(spec->secretsSchema, (std::vector<SecretField>{{"db", 24, "hex"}, {"plain", 0, ""}}));
  EXPECT_EQ(spec->minDiskMb, 2048);
}

// Each row either runs `check` on the accepted Spec or expects an error whose message contains
// `wantError`; every error row leaves `check` null.
TEST(ParseSpec, ReadingRules) {
  struct Row {
    const char* name;
    const char* json;
    std::function<void(const Spec&)> check;  // for accepted rows
    const char* wantError;                   // nullptr: accepted
  };
  const Row rows[] = {
      {"key in capitals", R"({"IMAGE":"nginx","Network":"n"})",
       [](const Spec& s) {
         // IMAGE and Network do not match exactly, so they are found only through the case-blind
         // fallback.
         EXPECT_EQ(s.image, "nginx");
         EXPECT_EQ(s.network, "n");
       },
       nullptr},
      {"materialiser keys ignored", R"({"image":"x","__input":{"a":1},"__secret_keys":["a"],"other":[1,2]})",
       [](const Spec& s) { EXPECT_EQ(s.image, "x"); }, nullptr},
      {"last repeated key counts", R"({"image":"a","image":"b","Image":"c"})",
       [](const Spec& s) { EXPECT_EQ(s.image, "c"); }, nullptr},
      {"null leaves defaults", R"({"image":"x","env":null,"ports":null,"cmd":null,"min_disk_mb":null})",
       [](const Spec& s) {
         // Each null key keeps its default: an empty env, ports and cmd with no value, and
         // minDiskMb at 0.
         EXPECT_TRUE(s.env.empty());
         EXPECT_FALSE(s.ports.has_value());
         EXPECT_FALSE(s.cmd.has_value());
         EXPECT_EQ(s.minDiskMb, 0);
       },
       nullptr},
      {"empty arrays kept apart from absent", R"({"image":"x","ports":[],"volumes":[],"cmd":[]})",
       [](const Spec& s) {
         // ASSERT comes first because dereferencing an absent optional below would be undefined.
         ASSERT_TRUE(s.ports && s.volumes && s.cmd);
         EXPECT_TRUE(s.ports->empty() && s.volumes->empty() && s.cmd->empty());
       },
       nullptr},
      {"negative and large integers", R"({"image":"x","min_disk_mb":-5,"ports":[{"host":9223372036854775807}]})",
       [](const Spec& s) {
         // A negative value is accepted: only the integer form is checked, not a range.
         EXPECT_EQ(s.minDiskMb, -5);
         // 9223372036854775807 equals INT64_MAX, the largest value accepted; the "beyond int64"
         // row fails one above it.
         EXPECT_EQ(s.ports->at(0).host, INT64_MAX);
       },
       nullptr},
      {"white space only", " \t\r\n ", nullptr, "empty container spec"},
      {"empty object", "{}", nullptr, "spec.image is required"},
      {"top-level null", "null", nullptr, "spec.image is required"},
      {"empty image", R"({"image":""})", nullptr, "spec.image is required"},
      {"syntax error", R"({"image":)", nullptr, "parse spec: unexpected end of JSON input"},
      {"not an object", "[]", nullptr, "parse spec: json: cannot unmarshal array into Go value of type"},
      {"number for text", R"({"image":5})", nullptr, "parse spec: json: cannot unmarshal number into field image"},
      {"fraction", R"({"image":"x","min_disk_mb":1.5})", nullptr, "parse spec: json: cannot unmarshal number 1.5"},
      {"exponent", R"({"image":"x","ports":[{"host":1e3}]})", nullptr, "parse spec: json: cannot unmarshal number"},
      {"beyond int64", R"({"image":"x","min_disk_mb":9223372036854775808})", nullptr,
       "parse spec: json: cannot unmarshal number 9223372036854775808"},
      {"port entry not an object", R"({"image":"x","ports":[8080]})", nullptr,
       "parse spec: json: cannot unmarshal number into Go value of type"},
      {"env value not text", R"({"image":"x","env":{"A":1}})", nullptr, "parse spec: json: cannot unmarshal number"},
      {"readOnly as text", R"({"image":"x","volumes":[{"source":"s","readOnly":"yes"}]})", nullptr,
       "parse spec: json: cannot unmarshal string into field readOnly of type bool"},
  };
  // SCOPED_TRACE tags each failure with the row's name, since every row shares the same
  // assertions.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseSpec(row.json);
    if (row.wantError == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      row.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only a fragment has to appear, so extra context around a message does not break these
      // rows.
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

// The sentinel is told by identity through is(), not by its text: "{}" also fails, but with an
// error that is not ErrEmptySpec.
TEST(ParseSpec, EmptyTextIsTheSentinel) {
  auto got = ParseSpec("  \n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is(got.error(), ErrEmptySpec));
  auto other = ParseSpec("{}");
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(is(other.error(), ErrEmptySpec));
}

}  // namespace
}  // namespace tessal::container

/*
 * Checks ExpandSecrets and ExpandHostVars against one spec that carries placeholders both in
 * fields that must change and in fields that must not. A fake provider records each request and
 * can be made to fail per key. placeholders() is called again whenever a test needs the untouched
 * spec to compare with.
 */
#include "agent/internal/runtime/container/expand.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tessal::container {
namespace {

// Hands out "<key>-value" and records what it was asked; keys listed in
// `failing` fail.
class FakeSecrets : public SecretProvider {
 public:
  struct Call {
    std::string instanceId, key, charset;
    int64_t length;
    bool operator==(const Call&) const = default;
  };

  // Each request is recorded before the failure check, so a failing key still shows up in calls. A
  // key in values gets its mapped value; any other key gets "<key>-value".
  Result<std::string> EnsureTemplateSecret(std::stop_token, std::string_view instanceId, std::string_view key,
                                           std::string_view charset, int64_t length) override {
    calls.push_back({std::string(instanceId), std::string(key), std::string(charset), length});
    if (failing.contains(std::string(key))) return fail("store is closed");
    auto it = values.find(std::string(key));
    return it != values.end() ? it->second : std::string(key) + "-value";
  }
  Status DropTemplateSecrets(std::stop_token, std::string_view) override { return {}; }

  std::vector<Call> calls;
  std::map<std::string, std::string> values;
  std::set<std::string> failing;
};

Spec placeholders() {
  Spec s;
  s.image = "app:${secret.db}";
  s.network = "net-${secret.db}";
  // Covers a value with several placeholders, a placeholder used as a key, an undeclared key, the
  // empty key "${secret.}" and a host-gateway placeholder that secret expansion must leave alone.
  s.env = {{"DB_PASSWORD", "${secret.db}"}, {"URL", "postgres://u:${secret.db}@db/${secret.db}?k=${secret.api}"},
           {"${secret.db}", "key stays"},   {"UNDECLARED", "${secret.nope}"},
           {"EMPTY_KEY", "${secret.}"},     {"GW", "${host.gateway}:8080"}};
  s.volumes = std::vector<VolumeMount>{{"/var/lib/tessal/t/i/${secret.db}", "/data/${secret.db}", false, false}};
  s.cmd = std::vector<std::string>{"--token=${secret.api}", "--gw", "${host.gateway}"};
  s.labels = {{"pw", "${secret.db}"}, {"${secret.db}", "v"}, {"gw", "${host.gateway}"}};
  s.ports = std::vector<PortMap>{{8080, 80}};
  s.services = {{"${secret.db}", "", 80, "/${secret.db}"}};
  // The middle entry has an empty key and is skipped. "api", with length 0 and an empty charset,
  // is still asked for.
  s.secretsSchema = {{"db", 24, "alnum"}, {"", 0, ""}, {"api", 0, ""}};
  return s;
}

TEST(ExpandSecrets, ReplacesInValuesSourcesTargetsAndCommand) {
  FakeSecrets secrets;
  Spec spec = placeholders();
  ASSERT_TRUE(ExpandSecrets(spec, {}, "i1", &secrets).has_value());

  // The entry with an empty key is skipped; the others are asked in order.
  EXPECT_EQ(secrets.calls, (std::vector<FakeSecrets::Call>{{"i1", "db", "alnum", 24}, {"i1", "api", "", 0}}));

  EXPECT_EQ(spec.env["DB_PASSWORD"], "db-value");
  // Both "db" placeholders and the "api" one are replaced in the same pass.
  EXPECT_EQ(spec.env["URL"], "postgres://u:db-value@db/db-value?k=api-value");
  EXPECT_EQ(spec.env["${secret.db}"], "key stays");
  EXPECT_EQ(spec.env["UNDECLARED"], "${secret.nope}");
  EXPECT_EQ(spec.env["EMPTY_KEY"], "${secret.}");
  EXPECT_EQ(spec.env["GW"], "${host.gateway}:8080");
  EXPECT_EQ(spec.volumes->at(0).source, "/var/lib/tessal/t/i/db-value");
  EXPECT_EQ(spec.volumes->at(0).target, "/data/db-value");
  EXPECT_EQ(*spec.cmd, (std::vector<std::string>{"--token=api-value", "--gw", "${host.gateway}"}));
  EXPECT_EQ(spec.labels["pw"], "db-value");
  EXPECT_EQ(spec.labels["${secret.db}"], "v");

  // Image, network and services are outside the replaced fields, so their placeholders survive.
  EXPECT_EQ(spec.image, "app:${secret.db}");
  EXPECT_EQ(spec.network, "net-${secret.db}");
  EXPECT_EQ(spec.services, placeholders().services);
}

TEST(ExpandSecrets, ValueHoldingPlaceholderTextIsNotExpandedAgain) {
  FakeSecrets secrets;
  // The value of db is itself placeholder text. Since inserted text is not scanned again, it stays
  // literal.
  secrets.values = {{"db", "${secret.api}"}};
  Spec spec = placeholders();
  ASSERT_TRUE(ExpandSecrets(spec, {}, "i1", &secrets).has_value());
  EXPECT_EQ(spec.env["DB_PASSWORD"], "${secret.api}");
}

TEST(ExpandSecrets, FailuresLeaveTheSpecUnchanged) {
  struct Row {
    const char* name;
    bool wired;
    std::set<std::string> failing;
    const char* wantError;
  };
  const Row rows[] = {
      {"no provider", false, {}, "expand secrets: provider not wired"},
      {"second secret fails after the first was fetched", true, {"api"}, "ensure secret api: store is closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSecrets secrets;
    secrets.failing = row.failing;
    Spec spec = placeholders();
    auto got = ExpandSecrets(spec, {}, "i1", row.wired ? &secrets : nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.wantError);
    EXPECT_EQ(spec, placeholders());
  }
}

TEST(ExpandSecrets, NothingDeclaredNeedsNoProvider) {
  Spec spec = placeholders();
  // With no secret declared, a null provider is accepted and nothing changes.
  spec.secretsSchema.clear();
  const Spec before = spec;
  EXPECT_TRUE(ExpandSecrets(spec, {}, "i1", nullptr).has_value());
  EXPECT_EQ(spec, before);
}

TEST(ExpandHostVars, ReplacesInEnvCommandAndLabelsOnly) {
  Spec spec = placeholders();
  // Gateway placeholders are planted in the image, the network and a volume source; they must
  // survive, since ExpandHostVars only touches env, cmd and labels.
  spec.image = "app:${host.gateway}";
  spec.network = "${host.gateway}";
  spec.volumes->at(0).source = "/var/lib/tessal/t/i/${host.gateway}";
  ExpandHostVars(spec, "172.17.0.1");
  EXPECT_EQ(spec.env["GW"], "172.17.0.1:8080");
  EXPECT_EQ(*spec.cmd, (std::vector<std::string>{"--token=${secret.api}", "--gw", "172.17.0.1"}));
  EXPECT_EQ(spec.labels["gw"], "172.17.0.1");
  EXPECT_EQ(spec.image, "app:${host.gateway}");
  EXPECT_EQ(spec.network, "${host.gateway}");
  EXPECT_EQ(spec.volumes->at(0).source, "/var/lib/tessal/t/i/${host.gateway}");
  // Secret placeholders are not touched by gateway expansion.
  EXPECT_EQ(spec.env["DB_PASSWORD"], "${secret.db}");
}

TEST(ExpandHostVars, EmptyGatewayLeavesThePlaceholder) {
  Spec spec = placeholders();
  ExpandHostVars(spec, "");
  EXPECT_EQ(spec, placeholders());
  EXPECT_EQ(spec.env["GW"], "${host.gateway}:8080");
}

}  // namespace
}  // namespace tessal::container

/*
 * Checks materialize, checkUnsetValues and buildInstanceConfig against YAML manifests for the
 * container, compose and system runtimes. Most tests are tables: each row builds a manifest, runs
 * it on a fresh copy of its configuration, and compares either the resulting spec or the error
 * text. The rows pin down how scalars are coerced, which empty members are left out, which
 * placeholders are resolved and which stay for the driver, and how expansion is bounded in size
 * and time. Several tests set process environment variables first, because ${env.*} names are read
 * with getenv.
 */
#include "agent/internal/manifest/materialize.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/internal/manifest/placeholders.h"
#include "common/json.h"
#include "tests/support/eventually.h"
#include "tests/support/size_bombs.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// Packs many coercions into one manifest: numbers become strings in env, cmd and labels, string
// ports and targetPort become numbers, a non-mapping port entry and a secret with an empty key are
// dropped, and readOnly "TRUE" becomes true.
constexpr const char* kContainerManifest = R"(
metadata: {version: 2.0.1}
spec:
  runtime:
    type: container
    container:
      image: app:${cfg.tag}
      network: ${cfg.net}
      env:
        DB_PASS: ${secret.db_password}
        GW: ${host.gateway}
        ID: ${instance.id}
        PORT: 8080
      cmd: [serve, --port, 8080, "${template.id}"]
      ports:
        - {host: "8080", container: 80}
        - not a mapping
      volumes:
        - {source: "${cfg.vol}", target: /data}
        - {source: cache, target: /cache, readOnly: "TRUE"}
      labels: {team: "${cfg.team}", n: 5}
  services:
    - {name: web, targetType: http, targetPort: "80", appPath: /app}
    - {name: api, targetPort: 81}
  secretsSchema:
    - {key: db_password}
    - {key: api_key, length: 16, charset: hex}
    - {key: ""}
  configSchema:
    - {key: tag, default: latest}
    - {key: vol, default: "${instance.id}-data"}
    - {key: db_pw, type: secret}
  compatibility: {resources: {minDiskMb: 512}}
)";

TEST(MaterializeTest, ContainerSpec) {
  // net is an empty string, so the resolved network is empty and the key is left out of the spec;
  // tag is a number and takes the place of the schema default latest.
  json config = {{"tag", 3}, {"net", ""}, {"team", "core"}};
  auto m = materialize(kContainerManifest, config, "i1", "t1");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->runtime, "container");
  // Keys come out in byte order. db_password gets length 32 when none is given, api_key keeps its
  // 16 and charset, and the secret-typed config key db_pw is absent; vol resolves over two passes,
  // to ${instance.id}-data and then i1-data.
  EXPECT_EQ(m->spec,
            R"({"cmd":["serve","--port","8080","t1"],)"
            R"("env":{"DB_PASS":"${secret.db_password}","GW":"${host.gateway}","ID":"i1","PORT":"8080"},)"
            R"("image":"app:3","labels":{"n":"5","team":"core"},"min_disk_mb":512,)"
            R"("ports":[{"container":80,"host":8080}],)"
            R"("secretsSchema":[{"key":"db_password","length":32},{"charset":"hex","key":"api_key","length":16}],)"
            R"("services":[{"appPath":"/app","name":"web","targetPort":80,"targetType":"http"},)"
            R"({"name":"api","targetPort":81}],)"
            R"("volumes":[{"source":"i1-data","target":"/data"},{"readOnly":true,"source":"cache","target":"/cache"}]})");
  // The defaults went into the caller's configuration.
  EXPECT_EQ(config["vol"], "${instance.id}-data");
  // A default only fills a missing key, so the user's 3 for tag survives.
  EXPECT_EQ(config["tag"], 3);
}

TEST(MaterializeTest, MinimalContainerLeavesEmptyKeysOut) {
  json config = json::object();
  // Empty env, cmd and labels are omitted, and with no runtime.type the container runtime is
  // assumed.
  auto m = materialize("spec: {runtime: {container: {image: nginx, env: [], cmd: [], labels: {}}}}", config, "i", "t");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->spec, R"({"image":"nginx"})");
}

TEST(MaterializeTest, ContainerEnvAsList) {
  json config = {{"u", "me"}};
  // Each entry splits at its first '=': "EQ=a=b" keeps "a=b"; an empty key, an entry with no '='
  // and a non-string are dropped, while "EMPTY=" gives an empty value.
  auto m = materialize(
      R"(spec: {runtime: {container: {image: x, env: ["USER=${cfg.u}", "EQ=a=b", "=skip", "noequals", 5, "EMPTY="]}}})",
      config, "i", "t");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(json::parse(m->spec)["env"], (json{{"USER", "me"}, {"EQ", "a=b"}, {"EMPTY", ""}}));
}

// One placeholder case run through buildInstanceConfig; when unset is non-empty the build must
// fail with exactly that message, and pointer and want go unused.
struct ResolveRow {
  const char* name;
  std::string manifest;
  json config;
  std::string pointer;  // into the stored config
  json want;
  std::string unset;  // expected message when the build must fail
};

// Wraps a pre-indented container block so rows only write its members; text appended after it at
// two-space indentation lands at the spec level.
std::string containerWith(const std::string& block) {
  return "spec:\n  runtime:\n    container:\n" + block;
}

// One variable is set, one set to empty and a third removed, so the env rows do not depend on the
// environment the tests run in.
TEST(MaterializeTest, PlaceholderResolution) {
  ::setenv("TESSAL_MANIFEST_TEST_SET", "from-env", 1);
  ::setenv("TESSAL_MANIFEST_TEST_EMPTY", "", 1);
  ::unsetenv("TESSAL_MANIFEST_TEST_UNSET");
  // Among the rows: null gives an empty string, 1.5 prints as 1.5, secret.* and host.* stay as
  // written, an unknown namespace counts as unset, a cfg value holding ${instance.id} is resolved
  // by a later pass, and container services are never resolved, so their placeholder is reported.
  const ResolveRow rows[] = {
      {"number value", containerWith("      image: app:${cfg.tag}\n"), {{"tag", 3}}, "/image", "app:3", ""},
      {"null value is empty", containerWith("      image: app${cfg.tag}\n"), {{"tag", nullptr}}, "/image", "app", ""},
      {"float value", containerWith("      image: app:${cfg.tag}\n"), {{"tag", 1.5}}, "/image", "app:1.5", ""},
      {"missing value", containerWith("      image: ${cfg.tag}\n"), json::object(), "", nullptr,
       "template refers to unset values: cfg.tag"},
      {"secret and host pass through",
       containerWith("      image: x\n      env: {A: '${secret.db_password}', B: '${host.ip}'}\n"), json::object(),
       "/env", json{{"A", "${secret.db_password}"}, {"B", "${host.ip}"}}, ""},
      {"unknown name is unset", containerWith("      image: x\n      env: {A: '${nope}'}\n"), json::object(), "",
       nullptr, "template refers to unset values: nope"},
      {"every unset name once, in order", containerWith("      image: '${b}${a}${b}${c.d-e}'\n"),
       json::object(), "", nullptr, "template refers to unset values: b, a, c.d-e"},
      {"value holding a placeholder", containerWith("      image: x\n      volumes: [{source: '${cfg.vol}', target: /d}]\n"),
       {{"vol", "${instance.id}-data"}}, "/volumes/0/source", "inst-1-data", ""},
      {"self reference stops after five passes",
       containerWith("      image: x\n      env: {A: '${cfg.self}'}\n"), {{"self", "x${cfg.self}"}}, "", nullptr,
       "template refers to unset values: cfg.self"},
      {"environment variable", containerWith("      image: '${env.TESSAL_MANIFEST_TEST_SET}'\n"), json::object(),
       "/image", "from-env", ""},
      {"empty environment variable counts as set",
       containerWith("      image: x\n      env: {A: 'v${env.TESSAL_MANIFEST_TEST_EMPTY}'}\n"), json::object(),
       "/env/A", "v", ""},
      {"unset environment variable", containerWith("      image: '${env.TESSAL_MANIFEST_TEST_UNSET}'\n"),
       json::object(), "", nullptr, "template refers to unset values: env.TESSAL_MANIFEST_TEST_UNSET"},
      {"services are never resolved",
       containerWith("      image: x\n") + "  services: [{name: '${cfg.n}', targetPort: 80}]\n", {{"n", "web"}}, "",
       nullptr, "template refers to unset values: cfg.n"},
      {"ids", containerWith("      image: x\n      labels: {a: '${instance.id}/${template.id}'}\n"), json::object(),
       "/labels/a", "inst-1/tmpl-1", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json config = row.config;
    auto built = buildInstanceConfig(row.manifest, config, "inst-1", "tmpl-1", "");
    // Unset names come back as the bare ErrUnsetValues error, without the "manifest materialise:"
    // prefix that other failures get.
    if (!row.unset.empty()) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), row.unset);
      EXPECT_TRUE(is(built.error(), ErrUnsetValues));
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    // The pointer addresses the stored config, where the driver's spec members sit at the top
    // level beside __input and __secret_keys.
    EXPECT_EQ(built->config.at(json::json_pointer(row.pointer)), row.want);
  }
}

TEST(MaterializeTest, SelfReferenceExpandsFivePasses) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;
  };
  const Row rows[] = {
      {"grows each pass", "x${cfg.self}", "xxxxx${cfg.self}"},
      {"exactly itself stops after one pass", "${cfg.self}", "${cfg.self}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json config = {{"self", row.value}};
    auto m = materialize(containerWith("      image: x\n      env: {A: '${cfg.self}'}\n"), config, "i", "t");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(json::parse(m->spec)["env"]["A"], row.want);
    // materialize succeeds with the placeholder still in the spec; only checkUnsetValues reports
    // it, once, under its full name.
    auto unset = checkUnsetValues(m->spec, m->runtime);
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->Keys, std::vector<std::string>{"cfg.self"});
  }
}

// A value of k copies of ${cfg.a} for the key a grows k-fold on every pass.
TEST(BuildInstanceConfigTest, NestedExpansionIsBounded) {
  auto copies = [](size_t k, std::string_view text) {
    std::string out;
    for (size_t i = 0; i < k; ++i) out += text;
    return out;
  };
  struct Row {
    const char* name;
    std::string value;
    std::string wantErr;
  };
  // Two copies: five passes give 2^5 = 32 copies, 256 bytes, still holding ${cfg.a}, so the row
  // fails as unset rather than too big. Thirty-three copies: after three passes the text is 33^3 ×
  // 8 = 287,496 bytes, and the fourth pass would reach about 9.5 MB, past 8 + 1048576, the
  // per-value bound, which is tighter than the manifest total.
  const Row rows[] = {
      {"two copies stay small and are reported as unset", copies(2, "${cfg.a}"),
       "template refers to unset values: cfg.a"},
      {"33 copies (264 bytes)", copies(33, "${cfg.a}"),
       "manifest materialise: placeholders in a value expand beyond 1048576 bytes"},
      {"61 copies (488 bytes)", copies(61, "${cfg.a}"),
       "manifest materialise: placeholders in a value expand beyond 1048576 bytes"},
      {"a large plain value used once is kept", copies(kMaxExpansionBytes - 16, "x"), ""},
  };
  // The last row's value is 1048560 bytes: it replaces the 8-byte text once, stays within 8 +
  // 1048576, and the second pass changes nothing.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json config = {{"a", row.value}};
    auto built = buildInstanceConfig(containerWith("      image: x\n      env: {A: '${cfg.a}'}\n"), config, "i", "t", "");
    if (row.wantErr.empty()) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(built->config["env"]["A"], row.value);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), row.wantErr);
  }
}

// Small manifests that grow huge: one value of about 0.8 MiB named 2,000
// times, and 65,536 aliased copies of a 16 KiB text.
TEST(BuildInstanceConfigTest, SizeBombsAreRefusedQuickly) {
  // l0 is 200 bytes and each of l1, l2, l3 and big names the previous key eight times, so
  // ${cfg.big} takes all five passes, through 8, 64, 512 and 4096 references, ending at 4096 × 200
  // = 819,200 bytes, under the per-value bound.
  std::string schema = "  configSchema:\n    - {key: l0, default: " + std::string(200, 'x') + "}\n";
  std::string previous = "l0";
  for (std::string key : {"l1", "l2", "l3", "big"}) {
    std::string eightUses;
    for (int i = 0; i < 8; ++i) eightUses += "${cfg." + previous + "}";
    schema += "    - {key: " + key + ", default: \"" + eightUses + "\"}\n";
    previous = key;
  }
  std::string uses;
  // Two thousand uses of an 819,200-byte value would come to about 1.6 GB; the shared 4194304-byte
  // total is crossed after about five of them, and the recorded overflow makes later uses skip
  // expansion.
  for (int i = 0; i < 2000; ++i) uses += "\"${cfg.big}\", ";
  const std::string manyUses = "spec:\n  runtime:\n    container:\n      image: x\n      cmd: [" + uses + "]\n" + schema;
  // The YAML parser's own size limit refuses the aliases before any placeholder work, hence the
  // nested "manifest parse" prefix.
  const std::string aliases = "metadata:\n" + testsupport::aliasedCopies("  ") + containerWith("      image: x\n");

  struct Row {
    const char* name;
    std::string manifest;
    std::string want;
  };
  const Row rows[] = {
      {"placeholders", manyUses, "manifest materialise: placeholders expand the manifest beyond 4194304 bytes"},
      {"aliases", aliases, "manifest materialise: manifest parse: yaml: document expands to more than 4194304 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The inputs stay under 32 KiB, so the time and memory bounds below measure refusing an
    // expansion, not reading a large input.
    ASSERT_LT(row.manifest.size(), 32u * 1024);
    json config = json::object();
    // Starts as a failure, so a callback that never ran cannot pass the assertions.
    Result<InstanceConfig> built = fail("not run");
    auto cost = testsupport::costOf([&] { built = buildInstanceConfig(row.manifest, config, "i", "t", ""); });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), row.want);
    EXPECT_LT(cost.took, testsupport::scaled(std::chrono::seconds(1)));
    EXPECT_LT(cost.peakGrowthKiB, 64 * 1024);
  }
}

// The variable holds a line feed, so the system rows can show that an environment value is checked
// for control characters whether the template names it directly or through a configuration value.
TEST(MaterializeTest, Errors) {
  ::setenv("TESSAL_SYSTEM_TEST_LINES", "a\nb", 1);
  struct Row {
    const char* name;
    std::string manifest;
    json config;
    std::string want;
  };
  // Notable rows: an image that resolves to an empty string counts as missing, a blank compose
  // body counts as absent, a null kiosk still counts as a flavour, and a system block whose only
  // flavour candidate is not a mapping is reported as an unsupported runtime.
  const Row rows[] = {
      {"not yaml", "spec: [", json::object(), "manifest parse: yaml: "},
      {"no spec", "metadata: {}", json::object(), "manifest missing spec"},
      {"spec not a mapping", "spec: [1]", json::object(), "manifest missing spec"},
      {"no runtime", "spec: {}", json::object(), "manifest missing spec.runtime"},
      {"unknown runtime", "spec: {runtime: {type: vm}}", json::object(),
       "unsupported runtime.type \"vm\" (agent supports container, compose)"},
      {"no container block", "spec: {runtime: {type: container}}", json::object(),
       "manifest missing spec.runtime.container"},
      {"no image", "spec: {runtime: {container: {network: n}}}", json::object(),
       "manifest spec.runtime.container.image is required"},
      {"image not text", "spec: {runtime: {container: {image: 5}}}", json::object(),
       "manifest spec.runtime.container.image is required"},
      {"image resolves to nothing", "spec: {runtime: {container: {image: '${cfg.i}'}}}", {{"i", ""}},
       "manifest spec.runtime.container.image is required"},
      {"no compose block", "spec: {runtime: {type: compose}}", json::object(), "manifest missing spec.runtime.compose"},
      {"blank body", "spec: {runtime: {type: compose, compose: {body: \"  \\n\", primaryService: a, primaryPort: 1}}}",
       json::object(), "manifest missing spec.runtime.compose.body"},
      {"no primary service", "spec: {runtime: {type: compose, compose: {body: x, primaryPort: 1}}}", json::object(),
       "manifest missing spec.runtime.compose.primaryService"},
      {"primary service from empty value",
       "spec: {runtime: {type: compose, compose: {body: x, primaryService: '${cfg.s}', primaryPort: 1}}}", {{"s", ""}},
       "manifest missing spec.runtime.compose.primaryService"},
      {"primary port not a number",
       "spec: {runtime: {type: compose, compose: {body: x, primaryService: a, primaryPort: http}}}", json::object(),
       "manifest missing spec.runtime.compose.primaryPort"},
      {"no system block", "spec: {runtime: {type: system}}", json::object(), "manifest missing spec.runtime.system"},
      {"withdrawn system flavour", "spec: {runtime: {type: system, system: {unitTemplate: ~, kiosk: {}}}}",
       json::object(),
       "the free-form unitName/unitTemplate system flavor was withdrawn (spec v2.8) — use managed_service"},
      {"line feed in a system value", "spec: {runtime: {type: system, system: {kiosk: {}}}}", {{"motd", "a\nb"}},
       "config value for \"motd\" contains a control character (not allowed in a system template)"},
      {"carriage return in a default",
       "spec: {runtime: {type: system, system: {kiosk: {}}}, configSchema: [{key: k, default: \"a\\rb\"}]}",
       json::object(), "config value for \"k\" contains a control character (not allowed in a system template)"},
      {"line feed in an environment variable a system template names",
       "spec: {runtime: {type: system, system: {managed_service: {args: ['${env.TESSAL_SYSTEM_TEST_LINES}']}}}}",
       json::object(), "environment variable \"TESSAL_SYSTEM_TEST_LINES\" contains a control character"},
      {"line feed in an environment variable a configuration value names",
       "spec: {runtime: {type: system, system: {kiosk: {}}}}", {{"k", "${env.TESSAL_SYSTEM_TEST_LINES}"}},
       "environment variable \"TESSAL_SYSTEM_TEST_LINES\" contains a control character"},
      {"no flavour", "spec: {runtime: {type: system, system: {host_service: text, files: []}}}", json::object(),
       "unsupported runtime.type \"system\" (agent supports container, compose)"},
      {"two flavours", "spec: {runtime: {type: system, system: {host_service: {binary: b}, kiosk: }}}", json::object(),
       "spec.runtime.system: host_service, managed_service and kiosk are mutually exclusive"},
      {"user configuration not a mapping", "spec: {runtime: {container: {image: x}}}", json::array(),
       "user configuration is not a mapping"},
      {"merge key in the manifest",
       "spec:\n  runtime: {container: {image: x}}\n  <<: {minSudoLevel: power}\n", json::object(),
       "manifest parse: yaml: line 3, column 3: merge key \"<<\" is not allowed"},
      {"merge key in the user configuration", "spec: {runtime: {container: {image: x}}}", {{"<<", {{"a", "b"}}}},
       "user configuration: merge key \"<<\" is not allowed"},
      {"merge key deep in the user configuration", "spec: {runtime: {container: {image: x}}}",
       {{"list", json::array({json::object({{"<<", 1}})})}}, "user configuration: merge key \"<<\" is not allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json config = row.config;
    auto m = materialize(row.manifest, config, "i", "t");
    ASSERT_FALSE(m);
    // Only the prefix is compared, so a cause appended after it, such as the YAML parser's detail,
    // does not matter.
    EXPECT_EQ(m.error().message().substr(0, row.want.size()), row.want);
  }
}

TEST(MaterializeTest, ControlCharactersAreOnlyRefusedForSystemTemplates) {
  // The same line feed that system rows refuse is taken unchanged by a container's env.
  json config = {{"motd", "a\nb"}};
  auto m = materialize("spec: {runtime: {container: {image: x, env: {M: '${cfg.motd}'}}}}", config, "i", "t");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(json::parse(m->spec)["env"]["M"], "a\nb");
}

// The agent's known values for body placeholders go into body_values rather than into the body;
// cfg.*, secret.*, bare names such as y, and unset env names are left for the driver.
constexpr const char* kComposeManifest = R"(
spec:
  runtime:
    type: compose
    compose:
      body: |
        services:
          web:
            image: nginx:1
            environment:
              A: "${cfg.x}"
              B: ${secret.pw}
              C: ${y}
              D: ${instance.id}
              E: ${env.TESSAL_COMPOSE_TEST_ENV}
              F: ${env.TESSAL_COMPOSE_TEST_UNSET}
      primaryService: ${cfg.svc}
      primaryPort: "${cfg.port}"
      imageDigests:
        nginx:1: sha256:abc
      allowUnpinnedImages: "true"
      envConfigKey: envfile
  services:
    - {name: web, targetPort: "${cfg.port}", appPath: /}
    - {name: admin, targetService: adminer, targetPort: 8081}
  secrets: [DB_PASSWORD, "", 5]
  secretsSchema: [{key: pw, length: 20}]
  configSchema:
    - {key: svc, default: web}
    - {key: pw2, type: secret}
  compatibility: {resources: {minDiskMb: 100}}
)";

// The body keeps every placeholder as written: an environment variable's
// value, like a configuration value, goes into the tree the driver reads from
// it, so a line break and YAML in it add nothing there.
TEST(MaterializeTest, ComposeSpec) {
  ::setenv("TESSAL_COMPOSE_TEST_ENV", "x\n    privileged: true\n$HOME", 1);
  ::unsetenv("TESSAL_COMPOSE_TEST_UNSET");
  // port is a number here; the spec's config copy holds every value as a string ("8080") while
  // __input keeps 8080, and envConfigKey names envfile, so its value also becomes env_file.
  json config = {{"x", "v"}, {"port", 8080}, {"envfile", "A=1\n"}, {"pw2", "hunter2"}};
  auto built = buildInstanceConfig(kComposeManifest, config, "i1", "t1", "");
  ASSERT_TRUE(built) << built.error().message();  // ${y} and ${cfg.x} stay for the driver
  EXPECT_EQ(built->runtime, "compose");
  // Other conversions here: primaryPort and web's targetPort resolve ${cfg.port} to the number
  // 8080, primaryService takes the default web, targetService defaults to the service name, the
  // empty secret name is dropped and 5 becomes "5", and "true" becomes true.
  json want = {
      {"compose_body",
       "services:\n  web:\n    image: nginx:1\n    environment:\n      A: \"${cfg.x}\"\n      B: ${secret.pw}\n"
       "      C: ${y}\n      D: ${instance.id}\n      E: ${env.TESSAL_COMPOSE_TEST_ENV}\n"
       "      F: ${env.TESSAL_COMPOSE_TEST_UNSET}\n"},
      {"body_values", {{"instance.id", "i1"}, {"env.TESSAL_COMPOSE_TEST_ENV", "x\n    privileged: true\n$HOME"}}},
      {"primary_service", "web"},
      {"primary_port", 8080},
      {"image_digests", {{"nginx:1", "sha256:abc"}}},
      {"secrets_schema", json::array({{{"key", "pw"}, {"length", 20}}})},
      {"services", json::array({{{"name", "web"}, {"targetService", "web"}, {"targetPort", 8080}, {"appPath", "/"}},
                                {{"name", "admin"}, {"targetService", "adminer"}, {"targetPort", 8081}}})},
      {"config", {{"envfile", "A=1\n"}, {"port", "8080"}, {"pw2", "hunter2"}, {"svc", "web"}, {"x", "v"}}},
      {"secret_env_keys", {"DB_PASSWORD", "5"}},
      {"allow_unpinned_images", true},
      {"env_file", "A=1\n"},
      {"min_disk_mb", 100},
      {"__input", {{"envfile", "A=1\n"}, {"port", 8080}, {"pw2", "hunter2"}, {"svc", "web"}, {"x", "v"}}},
      {"__secret_keys", {"pw2"}},
  };
  EXPECT_EQ(built->config, want);
}

TEST(MaterializeTest, MinimalComposeSpec) {
  json config = json::object();
  auto m = materialize("spec: {runtime: {type: compose, compose: {body: b, primaryService: s, primaryPort: 80, "
                       "envConfigKey: missing, allowUnpinnedImages: false}}}",
                       config, "i", "t");
  ASSERT_TRUE(m) << m.error().message();
  // A false allowUnpinnedImages and an envConfigKey naming no configuration value are left out,
  // while config, secret_env_keys, secrets_schema and services appear even when empty.
  EXPECT_EQ(m->spec, R"({"compose_body":"b","config":{},"primary_port":80,"primary_service":"s",)"
                     R"("secret_env_keys":[],"secrets_schema":[],"services":[]})");
}

// Indented two spaces, so these keys, appended after the system block, land under spec beside
// runtime.
constexpr const char* kSystemCommon = R"(
  exclusivityGroup: camera
  services:
    - {name: ui, targetType: http, targetPort: "8888", appPath: /ui}
    - {name: rtsp, targetPort: 8554}
)";

TEST(MaterializeTest, SystemSpecs) {
  struct Row {
    const char* name;
    std::string system;  // the spec.runtime.system block
    json want;
  };
  // A host_service keeps only kind, binary, binary_url, binary_digest, archive, args and env,
  // dropping the empty data_dir, hardware, listen_ports, files, the exclusivity group and
  // services. A managed_service keeps hardware and listen_ports ("8554" becomes 8554, 9000.7
  // becomes 9000, x becomes 0) and carries files, the exclusivity group and snake_case services,
  // with target_type defaulting to empty.
  const Row rows[] = {
      {"host service carries only its block",
       R"(
      host_service:
        kind: llm
        binary: ollama
        binary_url: "https://dl.example/${cfg.ver}/ollama.tgz"
        binary_digest: sha256:00
        archive: tgz
        data_dir: ""
        args: [serve, 11434]
        env: {OLLAMA_HOST: "127.0.0.1:${cfg.port}", N: 2}
        hardware: {groups: [video]}
        listen_ports: [1]
      files: [{path: /etc/tessal/x, content: y}]
)",
       {{"host_service",
         {{"kind", "llm"},
          {"binary", "ollama"},
          {"binary_url", "https://dl.example/0.5/ollama.tgz"},
          {"binary_digest", "sha256:00"},
          {"archive", "tgz"},
          {"args", {"serve", "11434"}},
          {"env", {{"OLLAMA_HOST", "127.0.0.1:11434"}, {"N", "2"}}}}}}},
      {"managed service",
       R"(
      managed_service:
        binary: mediamtx
        args: []
        hardware: {groups: [video, 5], devices: ["/dev/video*"]}
        listen_ports: ["8554", 9000.7, x]
      files:
        - {path: "/etc/tessal/${instance.id}.yml", content: "port: ${cfg.port}", mode: "0644"}
        - {path: /etc/tessal/b, content: ""}
        - skipped
)",
       {{"managed_service",
         {{"binary", "mediamtx"},
          {"args", json::array()},
          {"hardware", {{"groups", {"video", "5"}}, {"devices", {"/dev/video*"}}}},
          {"listen_ports", {8554, 9000, 0}}}},
        {"files",
         {{{"path", "/etc/tessal/i1.yml"}, {"content", "port: 11434"}, {"mode", "0644"}},
          {{"path", "/etc/tessal/b"}, {"content", ""}}}},
        {"exclusivity_group", "camera"},
        {"services",
         {{{"name", "ui"}, {"target_type", "http"}, {"target_port", 8888}, {"app_path", "/ui"}},
          {{"name", "rtsp"}, {"target_type", ""}, {"target_port", 8554}}}}}},
      {"kiosk given as null", "\n      kiosk:\n      files: []\n",
       {{"kiosk", json::object()}, {"exclusivity_group", "camera"}}},
      {"kiosk with a host service that is not a mapping", "\n      kiosk: yes\n      host_service: ollama\n",
       {{"kiosk", json::object()}, {"exclusivity_group", "camera"}}},
  };
  // The kiosk rows show that a null kiosk and kiosk: yes both become an empty mapping, and that a
  // host_service given as text is ignored rather than counted as a second flavour.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ver feeds binary_url and port feeds env and file content, so resolved members can be told
    // apart from members copied as written.
    json config = {{"ver", "0.5"}, {"port", 11434}};
    std::string manifest = "spec:\n  runtime:\n    type: system\n    system:" + row.system + kSystemCommon;
    auto m = materialize(manifest, config, "i1", "t1");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->runtime, "system");
    EXPECT_EQ(json::parse(m->spec), row.want);
  }
}

TEST(MaterializeTest, PlaceholdersInUnresolvedSystemMembersAreReported) {
  json config = {{"g", "video"}};
  auto built = buildInstanceConfig(
      "spec: {runtime: {type: system, system: {managed_service: {binary: m, hardware: {groups: ['${cfg.g}']}, "
      "env: {A: '${host.gateway}'}}}}}",
      config, "i", "t", "");
  // hardware.groups is not resolved, so ${cfg.g} stays and is reported even though g is set;
  // ${host.gateway} is left for the driver and not reported.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "template refers to unset values: cfg.g");
}

TEST(BuildInstanceConfigTest, StoredConfiguration) {
  // db_pw is the schema's secret key; it is stored in __input like any other value and listed in
  // __secret_keys.
  json config = {{"tag", "7"}, {"db_pw", "s3cret"}, {"net", "n"}, {"team", "t"}};
  auto built = buildInstanceConfig(kContainerManifest, config, "i1", "t1", "");
  ASSERT_TRUE(built) << built.error().message();
  // explicitVersion is empty, so metadata.version is used.
  EXPECT_EQ(built->version, "2.0.1");
  json input = {{"tag", "7"}, {"db_pw", "s3cret"}, {"net", "n"}, {"team", "t"}, {"vol", "${instance.id}-data"}};
  EXPECT_EQ(built->config["__input"], input);
  // Defaults are written into the caller's object, so it ends up equal to the stored __input.
  EXPECT_EQ(config, input);
  EXPECT_EQ(built->config["__secret_keys"], json::array({"db_pw"}));
  EXPECT_EQ(built->config["image"], "app:7");
  // Stored with members in byte order, so the two bookkeeping keys lead.
  EXPECT_TRUE(tessal::json::encode(built->config).starts_with(R"({"__input":{"db_pw":"s3cret")"));
}

TEST(BuildInstanceConfigTest, VersionAndAbsentConfiguration) {
  struct Row {
    const char* name;
    std::string manifest;
    std::string explicitVersion;
    std::string want;
  };
  const std::string image = "spec: {runtime: {container: {image: x}}}\n";
  // The manifest row's 1.10 would read as the number 1.1, yet the stored version is "1.10", as
  // written.
  const Row rows[] = {
      {"explicit wins", "metadata: {version: '1.0'}\n" + image, "2.0", "2.0"},
      {"manifest version", "metadata: {version: 1.10}\n" + image, "", "1.10"},
      {"neither", image, "", "unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A default-constructed json is null, which is taken as an empty mapping, so __input is {} and
    // no secret keys are listed.
    json config;  // absent
    auto built = buildInstanceConfig(row.manifest, config, "i", "t", row.explicitVersion);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->version, row.want);
    EXPECT_EQ(built->config["__input"], json::object());
    EXPECT_EQ(built->config["__secret_keys"], json::array());
  }
}

TEST(BuildInstanceConfigTest, WrapsMaterialisationFailures) {
  json config = json::object();
  auto built = buildInstanceConfig("metadata: {}", config, "i", "t", "");
  ASSERT_FALSE(built);
  // Failures other than unset values get the "manifest materialise:" prefix and do not carry the
  // ErrUnsetValues kind.
  EXPECT_EQ(built.error().message(), "manifest materialise: manifest missing spec");
  EXPECT_FALSE(is(built.error(), ErrUnsetValues));
}

}  // namespace
}  // namespace tessal::manifest

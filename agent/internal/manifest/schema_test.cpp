/*
 * Checks schema defaults and the disk-need sum against specs written in YAML and parsed with
 * parseTree, so values keep the types YAML gives them. Each table row is traced by name; the
 * default rows also check that user values, null ones included, are never overwritten.
 */
#include "agent/internal/manifest/schema.h"

#include <gtest/gtest.h>

#include "agent/internal/manifest/tree.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// A parse failure is recorded as a test failure but returns a null value, so the rest of the test
// still runs.
json specOf(const std::string& yaml) {
  auto tree = parseTree(yaml);
  EXPECT_TRUE(tree) << tree.error().message();
  return tree ? tree->at("spec") : json();
}

TEST(SchemaTest, Defaults) {
  // Besides the four usable entries, the list holds entries that must be skipped: no default, no
  // key, an empty key and a bare text item. The null default for opt still counts.
  const json spec = specOf(R"(
spec:
  configSchema:
    - {key: port, default: 0}
    - {key: mode, default: "80"}
    - {key: tags, default: [a, b]}
    - {key: opt, default: null}
    - {key: nodefault}
    - {default: orphan}
    - {key: "", default: blank}
    - just text
)");
  struct Row {
    const char* name;
    json user;
    json want;
  };
  const Row rows[] = {
      {"empty configuration takes every default",
       json::object(),
       {{"port", 0}, {"mode", "80"}, {"tags", {"a", "b"}}, {"opt", nullptr}}},
      {"user values win, a null one included",
       {{"port", nullptr}, {"mode", "x"}},
       {{"port", nullptr}, {"mode", "x"}, {"tags", {"a", "b"}}, {"opt", nullptr}}},
      {"unrelated keys stay",
       {{"other", 1}},
       {{"other", 1}, {"port", 0}, {"mode", "80"}, {"tags", {"a", "b"}}, {"opt", nullptr}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json config = row.user;
    applyConfigSchemaDefaults(spec, config);
    EXPECT_EQ(config, row.want);
  }
  // Defaults keep the type the YAML gave them: "80" quoted is text, 0 a number.
  json config = json::object();
  applyConfigSchemaDefaults(spec, config);
  EXPECT_TRUE(config["mode"].is_string());
  EXPECT_TRUE(config["port"].is_number_integer());
}

TEST(SchemaTest, NoSchemaLeavesConfigurationAlone) {
  json config = {{"a", 1}};
  // configSchema here is a single mapping, not a list, so no entry is read at all.
  applyConfigSchemaDefaults(specOf("spec: {configSchema: {key: a, default: 2}}"), config);
  EXPECT_EQ(config, (json{{"a", 1}}));
}

TEST(SchemaTest, RequiredDiskMb) {
  const std::string base = R"(
spec:
  compatibility: {resources: {minDiskMb: 512}}
  configSchema:
    - key: model
      type: select
      optionRequirements:
        large: {minDiskMb: 2048}
        small: {minDiskMb: 100}
        "7": {minDiskMb: "4096"}
    - key: other
      type: string
      optionRequirements:
        big: {minDiskMb: 99999}
)";
  struct Row {
    const char* name;
    std::string yaml;
    json user;
    int64_t want;
  };
  // The "7" option is reached by the number 7's text form, and its minDiskMb written as "4096" is
  // read through toInt. The string-typed "other" entry's 99999 must not count.
  const Row rows[] = {
      {"option raises the base", base, {{"model", "large"}}, 2048},
      {"smaller option keeps the base", base, {{"model", "small"}}, 512},
      {"option without requirements keeps the base", base, {{"model", "medium"}}, 512},
      {"no choice keeps the base", base, json::object(), 512},
      {"number chooses by its text form", base, {{"model", 7}}, 4096},
      {"only select entries count", base, {{"other", "big"}}, 512},
      {"no base", "spec: {configSchema: [{key: m, type: select, optionRequirements: {a: {minDiskMb: 10}}}]}",
       {{"m", "a"}}, 10},
      {"nothing at all", "spec: {}", json::object(), 0},
      {"resources not a mapping", "spec: {compatibility: {resources: 5}}", json::object(), 0},
      {"text base", "spec: {compatibility: {resources: {minDiskMb: '300'}}}", json::object(), 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(requiredDiskMb(specOf(row.yaml), row.user), row.want);
  }
}

}  // namespace
}  // namespace tessal::manifest

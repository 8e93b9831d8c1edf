/*
 * Builds HostingInstance values as the cloud would list them and converts them with qmlValue as
 * the view receives them. It checks the popover's ordering, its cut to six rows and the tile
 * letters, comparing orders as strings of ids joined by spaces.
 */
#include "Views/Popover/popover_apps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppState/app_state_types.h"

namespace tessal::app {
namespace {

using Health = HostingInstance::Health;

// An instance of that health as the cloud would list it; its short name is
// its instance id.
HostingInstance instance(std::string id, std::string name, Health health) {
  HostingInstance out{.id = std::move(id), .instanceId = name, .templateId = "t-" + name};
  // Only running sets an observed state; the other healths differ by desiredState alone.
  switch (health) {
    case Health::running: out.desiredState = "running", out.observedState = "installed"; break;
    case Health::settingUp: out.desiredState = "running"; break;
    case Health::error: out.desiredState = "error"; break;
    case Health::stopped: out.desiredState = "stopped"; break;
  }
  return out;
}

// The state's values, as the view gets them.
QVariantList values(const std::vector<HostingInstance>& instances) { return qmlValue(instances).toList(); }

std::string ids(const QVariantList& instances) {
  std::string out;
  // Ids joined by spaces, so a whole order compares as one string.
  for (const QVariant& value : instances) out += (out.empty() ? "" : " ") + value.toMap()["id"].toString().toStdString();
  return out;
}

TEST(PopoverAppsTest, AttentionFirstThenByNameAsUnicodeScalars) {
  struct Row {
    const char* name;
    std::vector<HostingInstance> cloud;
    std::string want;  // ids
  };
  // Zeta comes before alpha because "Z" (U+005A) is below "a" (U+0061). An accented "e" comes
  // after "f" because NFC turns it into U+00E9. The emoji U+1F600 comes after fullwidth U+FF21,
  // which UTF-16 order would reverse.
  const Row rows[] = {
      {"error, setting up, then running and stopped together",
       {instance("web", "web", Health::running), instance("db", "db", Health::error),
        instance("cache", "cache", Health::settingUp), instance("api", "api", Health::stopped)},
       "db cache api web"},
      {"capitals before small letters",
       {instance("a", "alpha", Health::running), instance("z", "Zeta", Health::running)}, "z a"},
      {"equal names keep the cloud's order",
       {instance("2", "blog", Health::running), instance("1", "blog", Health::stopped),
        instance("0", "api", Health::running)},
       "0 2 1"},
      {"canonically equal names are equal",
       {instance("composed", "\u00e9cole", Health::running), instance("decomposed", "e\u0301cole", Health::running)},
       "composed decomposed"},
      {"an accent sorts by its composed letter",
       {instance("accent", "e\u0301", Health::running), instance("f", "f", Health::running)}, "f accent"},
      {"beyond U+FFFF after U+FF21", {instance("emoji", "\U0001F600", Health::running),
                                      instance("wide", "\uFF21", Health::running)}, "wide emoji"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids(PopoverApps::ordered(values(row.cloud))), row.want);
  }
}

TEST(PopoverAppsTest, AtMostSixRowsAndTheRestCounted) {
  struct Row {
    int count;
    int rows;
    int hidden;
  };
  // 7 instances show 6 and hide 1; 10 hide 4.
  for (const Row& row : {Row{0, 0, 0}, Row{6, 6, 0}, Row{7, 6, 1}, Row{10, 6, 4}}) {
    SCOPED_TRACE(row.count);
    std::vector<HostingInstance> cloud;
    for (int i = 0; i < row.count; ++i) cloud.push_back(instance(std::to_string(i), "app" + std::to_string(i), Health::running));
    EXPECT_EQ(PopoverApps::shown(values(cloud)).size(), row.rows);
    EXPECT_EQ(PopoverApps::hiddenCount(row.count), row.hidden);
  }
  // The ones left out are the last of the order: an error listed last shows.
  std::vector<HostingInstance> cloud;
  for (int i = 0; i < 7; ++i) cloud.push_back(instance(std::to_string(i), "a" + std::to_string(i), Health::running));
  cloud.push_back(instance("broken", "zz", Health::error));
  // broken sorts first as an error, so the cut drops a5 and a6 instead.
  EXPECT_EQ(ids(PopoverApps::shown(values(cloud))), "broken 0 1 2 3 4");
}

TEST(PopoverAppsTest, TheTileShowsTheFirstCharacterWhole) {
  // "ß" upper-cases to two letters. The woman, ZWJ and laptop sequence stays one grapheme, and an
  // empty name gives an empty letter.
  const std::pair<const char*, const char*> rows[] = {
      {"wiki", "W"},
      {"\u00e9lan", "\u00c9"},
      {"e\u0301lan", "E\u0301"},
      {"\U0001F469\u200D\U0001F4BB dev", "\U0001F469\u200D\U0001F4BB"},
      {"\u00dfig", "SS"},
      {"", ""},
  };
  for (const auto& [name, want] : rows) {
    EXPECT_EQ(PopoverApps::tileLetter(QString::fromUtf8(name)), QString::fromUtf8(want)) << name;
  }
}

}  // namespace
}  // namespace tessal::app

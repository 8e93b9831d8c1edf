/*
 * Builds a temporary power_supply tree for each row, one folder per supply and one file per
 * attribute, then checks isOnACPower on it. Some rows end values with a newline and some do not,
 * so both trimmed and bare text are exercised.
 */
#include "Platform/power_source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;  // attribute file -> text

TEST(PowerSourceTest, DoubtCountsAsACAndOnlyAClearBatteryReadingDoesNot) {
  struct Row {
    const char* name;
    std::map<std::string, Supply> supplies;
    bool onAC;
  };
  // These shared supplies set only type and status, with no scope file, so they count as system
  // batteries.
  const Supply charging{{"type", "Battery\n"}, {"status", "Charging\n"}};
  const Supply discharging{{"type", "Battery\n"}, {"status", "Discharging\n"}};
  // "Not charging" counts as AC because only "Discharging" marks battery. The mouse's battery is
  // skipped for its "Device" scope. An offline mains supply alone stays AC, since there is no
  // system battery.
  const Row rows[] = {
      {"no supplies", {}, true},
      {"laptop plugged in", {{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}}, {"BAT0", charging}}, true},
      {"laptop unplugged", {{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}}, {"BAT0", discharging}}, false},
      {"battery discharging, no mains listed", {{"BAT0", discharging}}, false},
      {"mains offline, battery status unknown",
       {{"ADP1", {{"type", "Mains"}, {"online", "0"}}}, {"BAT1", {{"type", "Battery"}, {"status", "Unknown"}}}},
       false},
      {"USB-C online beats a discharging battery",
       {{"ucsi", {{"type", "USB_C"}, {"online", "1"}}}, {"BAT0", discharging}}, true},
      {"battery not charging, no mains listed", {{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}}}}, true},
      {"only a mouse's battery",
       {{"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, true},
      {"mains offline without a battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}}, true},
      {"supply without readable attributes", {{"BAT0", {}}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory per row keeps supplies from earlier rows out of the scan.
    testsupport::TempDir tmp;
    auto root = tmp.path() / "power_supply";
    fs::create_directories(root);
    for (const auto& [name, attributes] : row.supplies) {
      fs::create_directories(root / name);
      for (const auto& [file, text] : attributes) testsupport::writeText(root / name / file, text);
    }
    EXPECT_EQ(isOnACPower(root), row.onAC);
  }
  // A folder that does not exist takes the directory-error branch and reads as AC.
  EXPECT_TRUE(isOnACPower("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace tessal::app

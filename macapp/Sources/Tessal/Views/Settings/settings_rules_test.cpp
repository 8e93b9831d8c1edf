/*
 * Covers all four pairings of an empty or present short version and build, so each fallback is
 * seen alone and together.
 */
#include "settings_rules.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(SettingsRulesTest, VersionTextFillsMissingParts) {
  EXPECT_EQ(appVersionText("", ""), "dev (0)");
  EXPECT_EQ(appVersionText("1.4", "27"), "1.4 (27)");
  EXPECT_EQ(appVersionText("1.4", ""), "1.4 (0)");
  EXPECT_EQ(appVersionText("", "27"), "dev (27)");
}

}  // namespace
}  // namespace tessal::app

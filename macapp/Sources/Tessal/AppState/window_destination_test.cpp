/*
 * Checks that the destination table lists the eight pages in sidebar order, that names and
 * indexing round-trip, and that exactly five destinations map one to one onto settings pages.
 */
#include "AppState/window_destination.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(WindowDestinationTest, EightInOrderAndSettingsPagesOneToOne) {
  std::vector<std::string_view> order;
  for (const auto& info : kWindowDestinations) {
    order.push_back(info.rawValue);
    EXPECT_EQ(destinationNamed(info.rawValue), info.destination);
    // Comparing addresses proves destinationInfo returns this very entry, so each entry sits at
    // its enum's index.
    EXPECT_EQ(&destinationInfo(info.destination), &info);
  }
  EXPECT_EQ(order, (std::vector<std::string_view>{"overview", "apps", "systemServices", "hosting", "account",
                                                  "updates", "general", "diagnostics"}));
  EXPECT_EQ(destinationInfo(WindowDestination::apps).title, "Apps & Addresses");
  EXPECT_EQ(destinationInfo(WindowDestination::updates).icon, "arrow.triangle.2.circlepath");
  EXPECT_EQ(destinationNamed("developer"), std::nullopt);

  // The round trip through destinationOf plus a count of five shows the mapping is one to one both
  // ways.
  int settings = 0;
  for (const auto& info : kWindowDestinations) {
    auto page = settingsPage(info.destination);
    if (!page) continue;
    ++settings;
    EXPECT_EQ(destinationOf(*page), info.destination);
  }
  EXPECT_EQ(settings, 5);
  EXPECT_EQ(settingsPage(WindowDestination::systemServices), std::nullopt);
}

}  // namespace
}  // namespace tessal::app

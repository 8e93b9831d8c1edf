/*
 * Table-tests the home action's order of checks and its titles, the rule for an instance's display
 * name, and that each technical row reads only its own part of the StackStatus.
 */
#include "Views/Home/easy_home_rules.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(EasyHomeRulesTest, ActionInTheHomesOwnOrder) {
  struct Row {
    const char* name;
    HomeActionInputs in;
    HomeAction want;
    const char* title;
  };
  // Most rows set two or more inputs at once, to pin which check wins when several hold.
  const Row rows[] = {
      {"nothing wrong", {}, HomeAction::pause, "Pause"},
      {"paused", {.paused = true}, HomeAction::resume, "Resume"},
      {"expired while paused", {.sessionExpired = true, .paused = true}, HomeAction::signInAgain, "Sign in again"},
      {"expired beats broken", {.sessionExpired = true, .hasBrokenParts = true}, HomeAction::signInAgain,
       "Sign in again"},
      {"broken and leftover engine", {.hasBrokenParts = true, .vmOrphanConflict = true}, HomeAction::fixIt, "Fix it"},
      // The verdict speaks of Local Network here; the button is the engine's.
      {"local network and leftover engine", {.vmOrphanConflict = true, .localNetworkBlocked = true},
       HomeAction::restartEngine, "Stop it and retry"},
      {"local network while paused", {.localNetworkBlocked = true, .paused = true}, HomeAction::localNetworkSettings,
       "Open Local Network settings"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(homeAction(row.in), row.want);
    // Titles are checked against the expected action, so a title is tested even if the choice
    // itself fails.
    EXPECT_EQ(homeActionTitle(row.want), row.title);
  }
  // Only Pause is drawn quiet, and the Local Network action has no button at all.
  EXPECT_FALSE(isPrimary(HomeAction::pause));
  EXPECT_TRUE(isPrimary(HomeAction::resume));
  EXPECT_FALSE(hasButton(HomeAction::localNetworkSettings));
}

TEST(EasyHomeRulesTest, InstanceNameShowsATemplateThatDiffers) {
  HostingInstance same;
  same.instanceId = same.templateId = "blog";
  HostingInstance other;
  other.instanceId = "blog-a1b2c3";
  other.templateId = "blog";
  EXPECT_EQ(instanceDisplayName(same), "blog");
  // Only an instance id that differs from its template gets the template in parentheses.
  EXPECT_EQ(instanceDisplayName(other), "blog-a1b2c3 (blog)");
}

TEST(EasyHomeRulesTest, TechnicalRowsReadOnlyTheirOwnPart) {
  // A failed agent, a starting VM and the HTTPS forwarder up without the HTTP one.
  StackStatus s{.isOnline = true,
                .agent = AgentManager::State::failed,
                .tunnelConnected = true,
                .vm = VMManager::State::starting,
                .ingressUp = true,
                .ingressHTTPUp = false,
                .userKeyPinned = false};
  std::vector<std::pair<QString, bool>> got;
  // Rows are collected as (title, ok) pairs, so one comparison covers both their order and their
  // values.
  for (const TechnicalRow& row : technicalRows(s)) got.emplace_back(row.title, row.ok);
  EXPECT_EQ(got, (std::vector<std::pair<QString, bool>>{{"Internet", true},
                                                        {"Hosting agent", false},
                                                        {"tessal network", true},
                                                        {"Hosting engine", false},
                                                        {"Reachable from internet", true},
                                                        {"Device key", false}}));
}

}  // namespace
}  // namespace tessal::app

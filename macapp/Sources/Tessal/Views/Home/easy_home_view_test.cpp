/*
 * Drives the "EasyHome" view in the harness. Helpers build instances of the "blog" template and
 * domains bound to an instance id. Tests check the full text sequence with two instances and what
 * their buttons open; the verdict card's words and single button per state, and what pressing it
 * did; and the not-enrolled layout with the technical-details toggle and the log export.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <functional>

#include "tests/support/app/fixed_mac_facts.h"
#include "tests/support/app/hosting_states.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using testing::setAllUp;

// Every instance is of template "blog" and desired running; only its ids and observed state vary.
HostingInstance instance(const char* id, const char* instanceId, const char* observed) {
  HostingInstance out;
  out.id = id;
  out.instanceId = instanceId;
  out.templateId = "blog";
  out.desiredState = "running";
  out.observedState = observed;
  return out;
}

HostingDomain boundDomain(const char* domain, const char* instanceId) {
  HostingDomain out;
  out.id = domain;
  // The domain's id and its name are the same string.
  out.domain = domain;
  out.boundInstanceId = instanceId;
  return out;
}

class EasyHomeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.f.facts = facts_.sources;
    h_.start();
  }
  void show() { h_.show("EasyHome", {560, 900}); }
  // nodiscard: the caller must check whether the gathered name appeared in time.
  [[nodiscard]] bool gathered() {
    return h_.settle([&] { return h_.textsOf("displayName") == QStringList{"Ada's Studio"}; });
  }
  QString devicePage() { return h_.app().config().dashboardURL.toString() + "/app/devices/device-1"; }

  testing::FixedMacFacts facts_;  // outlives the state that reads it
  testing::ViewHarness h_;
};

TEST_F(EasyHomeViewTest, AllUpWithTwoTemplates) {
  AppState& app = h_.app();
  setAllUp(app);
  app.setInstances({instance("i-1", "blog", "installed"), instance("i-2", "blog-a1b2c3", "stopped")});
  app.setDomains({boundDomain("first.blog.localhost", "blog-a1b2c3"), boundDomain("second.blog.localhost", "blog-a1b2c3"),
                  boundDomain("third.blog.localhost", "blog-a1b2c3")});
  show();
  // The enrolment's name until this computer's own is gathered.
  EXPECT_EQ(h_.textsOf("displayName"), QStringList{"host"});
  ASSERT_TRUE(gathered());
  // i-1 has no bound domain and shows just its name and "[Open]". i-2 has three domains, but only
  // the first, "first.blog.localhost", is listed.
  EXPECT_EQ(h_.texts(), (QStringList{"Ada's Studio", "Everything's running", "2 templates hosted on this computer.",
                                     "[Pause]", "Your templates on this device", "blog", "[Open]",
                                     "blog-a1b2c3 (blog)", "first.blog.localhost", "[Open]", "Add & manage",
                                     "Install templates and connect web addresses in the tessal dashboard.",
                                     "[Open tessal dashboard]", "[Show technical details]"}));
  h_.grab("EasyHomeAllUp");

  h_.press("open-i-2");
  h_.press("openDashboard");
  ASSERT_EQ(h_.f.opener.opened.size(), 2u);
  EXPECT_EQ(h_.f.opener.opened[0].toString(), "https://first.blog.localhost");
  EXPECT_EQ(h_.f.opener.opened[1].toString(), devicePage());

  h_.press("homeAction");
  EXPECT_EQ(app.runState(), RunState::paused);
  // Pause takes effect right away, and the same button then reads "[Resume]".
  EXPECT_EQ(h_.textsOf("homeAction"), QStringList{"[Resume]"});
}

// The verdict card by state: the verdict's own words, and the one button
// the home's own order picks.
TEST_F(EasyHomeViewTest, VerdictCardAndItsOneAction) {
  AppState& app = h_.app();
  setAllUp(app);
  show();
  ASSERT_TRUE(gathered());
  const QString localNetwork = kLocalNetworkBlockedText;
  struct Row {
    const char* name;
    std::function<void(AppState&)> set;
    QStringList want;
    // What the button did, or nothing for no button.
    std::function<bool(testing::ViewHarness&)> pressed;
  };
  // The broken agent's restart begins with its stop.
  auto agentRestarted = [](testing::ViewHarness& h) {
    // Exactly one "stop" recorded means the broken agent's restart ran once.
    return std::ranges::count(h.f.agent->calls, std::string("stop")) == 1;
  };
  // Each row: a setter on top of all-up, the verdict card's expected texts, and a check of what
  // pressing the button did, or nullptr when no button may exist.
  const Row rows[] = {
      {"paused",
       [](AppState& a) { a.publishRunState(RunState::paused); },
       {"Ada's Studio", "Paused", "Your apps are paused. Resume to bring them back online.", "[Resume]"},
       [](testing::ViewHarness& h) { return h.app().runState() != RunState::paused; }},
      {"expired while paused",
       [](AppState& a) {
         a.publishRunState(RunState::paused);
         a.setSessionExpired(true);
       },
       // Its sentence is the window's notice's alone.
       {"Ada's Studio", "Sign in again", "[Sign in again]"},
       [](testing::ViewHarness& h) {
         // Signing in again opens a URL whose path is "/app/connect".
         return !h.f.opener.opened.empty() && h.f.opener.opened.back().path() == "/app/connect";
       }},
      {"broken agent and a leftover engine",
       [](AppState& a) {
         a.setAgentState({AgentManager::State::failed, "exited"});
         a.setVmOrphanConflict(true);
       },
       {"Ada's Studio", "Needs attention",
        "Tessal's connection to the engine from a previous session (TessalVM) is still running, so a fresh one can't start. Stop it and retry.",
        "[Fix it]"},
       agentRestarted},
      {"Local Network and a leftover engine",
       [](AppState& a) {
         a.setLocalNetworkBlocked(true);
         a.setVmOrphanConflict(true);
       },
       {"Ada's Studio", "Needs attention", localNetwork, "[Stop it and retry]"},
       [](testing::ViewHarness& h) {
         // The leftover engine wins over Local Network, so pressing the button reaches the
         // runner's reapOrphansAndStart.
         return !h.f.vm->calls.empty() && h.f.vm->calls.back() == "reapOrphansAndStart";
       }},
      // Its settings have no counterpart here: no button, and no Pause either.
      {"Local Network alone",
       [](AppState& a) { a.setLocalNetworkBlocked(true); },
       {"Ada's Studio", "Needs attention", localNetwork},
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setAllUp(app);
    app.setSessionExpired(false);
    app.setVmOrphanConflict(false);
    // All four inputs are reset before each row, so no row inherits the one before.
    app.setLocalNetworkBlocked(false);
    row.set(app);
    EXPECT_EQ(h_.textsOf("verdictCard"), row.want);
    if (row.pressed) {
      h_.press("homeAction");
      EXPECT_TRUE(row.pressed(h_));
    } else {
      // Without a button there is nothing to press; the item must be absent, not merely hidden.
      EXPECT_EQ(h_.find("homeAction"), nullptr);
    }
  }
}

TEST_F(EasyHomeViewTest, NotEnrolledNoTemplatesAndTheTechnicalDetails) {
  AppState& app = h_.app();
  app.setStatus(AuthStatus::signedIn);
  // Signed in but not enrolled, with a failed agent, a starting runner and ingress up.
  app.setAgentState({AgentManager::State::failed, "exited"});
  app.setVmState({VMManager::State::starting, ""});
  app.setIngressUp(true);
  show();
  EXPECT_EQ(h_.textsOf("displayName"), QStringList{"This computer"});
  EXPECT_EQ(h_.textsOf("templatesCard"),
            (QStringList{"Your templates on this device", "No templates yet. Add one in the tessal dashboard."}));
  h_.press("openDashboard");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);
  // With no device, the dashboard button opens the dashboard's root URL itself.
  EXPECT_EQ(h_.f.opener.opened[0], app.config().dashboardURL);

  ASSERT_TRUE(gathered());
  QQuickItem* chevron = h_.find("technicalChevron");
  EXPECT_EQ(chevron->rotation(), 0);
  h_.press("technicalToggle");
  EXPECT_EQ(h_.textsOf("technicalCard"),
            (QStringList{"[Hide technical details]", "Internet", "OK", "Hosting agent", "\u2014", "tessal network",
                         "\u2014", "Hosting engine", "\u2014", "Reachable from internet", "OK", "Device key", "\u2014",
                         "[Export logs for support]"}));
  ASSERT_TRUE(h_.settle([&] { return chevron->rotation() == 90; }, std::chrono::milliseconds(0)));
  h_.grab("EasyHomeTechnical");
  // The same export as the diagnostics page's: an archive on the Desktop.
  h_.press("exportLogsForSupport");
  const std::filesystem::path desktop = h_.f.places.places().desktopFolder();
  ASSERT_TRUE(h_.settle(
      [&] {
        std::error_code ec;
        // Passing an error_code means a missing Desktop yields no entries instead of throwing, and
        // the wait just keeps polling.
        for (const auto& entry : std::filesystem::directory_iterator(desktop, ec)) {
          // The export is found by its file name starting with "tessal-logs-".
          if (entry.path().filename().string().starts_with("tessal-logs-")) return true;
        }
        return false;
      },
      std::chrono::milliseconds(0)));
  h_.press("technicalToggle");
  // Closing the details leaves only the show button in the card.
  EXPECT_EQ(h_.textsOf("technicalCard"), QStringList{"[Show technical details]"});
}

}  // namespace
}  // namespace tessal::app

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/app/setup_wizard.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

// The sign-in and registration steps, reached from the system check as a
// user reaches them (the helper approved), and driven by the state's phases.
class SignInStepsTest : public ::testing::Test {
 protected:
  void reach(const char* step) {
    wizard_.show();
    h_.f.helper->current = HelperServiceStatus::enabled;
    ASSERT_TRUE(wizard_.reach("systemCheckStep"));
    h_.press("continueButton");
    ASSERT_TRUE(wizard_.reach(step));
  }
  // Below the title and subtitle.
  QStringList content() { return wizard_.texts().mid(2); }

  testing::ViewHarness h_;
  testing::SetupWizard wizard_{h_};
};

TEST_F(SignInStepsTest, TheSignInShowsItsPhaseAndCancelForgetsIt) {
  reach("loginStep");
  AppState& app = h_.app();
  const QStringList busy{"[](off)", "[Cancel]"};
  struct Row {
    BrowserLoginPhase phase;
    QStringList want;
  } rows[] = {
      {{BrowserLoginPhase::idle}, {"[Sign in with the browser]"}},
      {{BrowserLoginPhase::waitingForBrowser}, QStringList{"Confirm in the browser that this computer may join."} + busy},
      // No browser could be opened: why, and the page to open by hand.
      {{BrowserLoginPhase::waitingForBrowser, "No web browser could be opened (why).", "http://127.0.0.1:9/app/connect"},
       QStringList{"No web browser could be opened (why).", "http://127.0.0.1:9/app/connect"} + busy},
      {{BrowserLoginPhase::exchanging}, QStringList{"Setting up this computer."} + busy},
      {{BrowserLoginPhase::settingUp}, QStringList{"Setting up this computer."} + busy},
      // A failure stays busy until Cancel; its message is shown as it came.
      {BrowserLoginPhase::failure("<b>No</b> **such** sign-in."), QStringList{"<b>No</b> **such** sign-in."} + busy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phase.kind);
    app.setBrowserLogin(row.phase);
    EXPECT_EQ(content(), row.want);
  }
  h_.grab("SignInFailed");

  app.pendingBrowserLogin = DesktopAuth::Pending{"verifier", "state", h_.f.scheduler.wallNow()};
  h_.press("cancelButton");
  EXPECT_FALSE(app.pendingBrowserLogin.has_value());
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::idle);
  EXPECT_EQ(content(), QStringList{"[Sign in with the browser]"});
  h_.press("signInButton");
  EXPECT_EQ(h_.f.opener.opened.size(), 1u);
  EXPECT_EQ(wizard_.currentName(), "loginStep");

  // Signed in: on to the registration.
  app.setStatus(AuthStatus::signedIn);
  EXPECT_TRUE(wizard_.reach("registerStep"));
}

TEST_F(SignInStepsTest, TheRegistrationShowsTheAccountItsWorkAndItsError) {
  const QString kLeftovers =
      "An earlier setup left its data on this computer. It has to be deleted before this computer can be registered.";
  AppState& app = wizard_.start();
  app.setStatus(AuthStatus::signedIn);
  reach("registerStep");

  struct Row {
    const char* name;
    std::optional<std::string> email;
    bool enrolling;
    std::optional<std::string> error;
    bool leftovers;
    QStringList want;
  } rows[] = {
      {"a session without an e-mail", std::nullopt, false, std::nullopt, false,
       {"Device", "studio", "Account", "\u2014", "[Register this computer]"}},
      {"registering", "me@cloud.localhost", true, std::nullopt, false,
       {"Device", "studio", "Account", "me@cloud.localhost", "[](off)"}},
      {"refused, shown as it came", "me@cloud.localhost", false, "Device limit <b>reached</b>.", false,
       {"Device", "studio", "Account", "me@cloud.localhost", "Device limit <b>reached</b>.",
        "[Register this computer]"}},
      // Data of an earlier set-up: why nothing is registered, and its removal.
      {"leftover data", "me@cloud.localhost", false, std::nullopt, true,
       {"Device", "studio", "Account", "me@cloud.localhost", kLeftovers, "[Review and delete\u2026]",
        "[Register this computer](off)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.setSession(Session{"access", "refresh", h_.f.scheduler.wallNow() + 3600s, {"user-1", row.email}});
    app.setEnrolling(row.enrolling);
    app.setEnrollError(row.error);
    app.setLeftoverDataBlocksSetup(row.leftovers);
    EXPECT_EQ(content(), row.want);
    if (row.leftovers) h_.grab("RegisterBlockedByLeftovers");
  }
  h_.grab("RegisterFailed");

  // While the data is there, the step's button and its default key open its
  // removal, never the registration.
  app.setLeftoverDataBlocksSetup(true);
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Return" : "the notice's button");
    app.clearRemovalRequest();
    if (byKey) {
      h_.key(Qt::Key_Return);
    } else {
      h_.press("leftoversNoticeAck");
    }
    ASSERT_TRUE(app.removalRequest());
    EXPECT_EQ(app.removalRequest()->mode, AccountRemoval::Mode::clearLeftovers);
    EXPECT_FALSE(app.enrolling());
  }
  app.clearRemovalRequest();
  app.setLeftoverDataBlocksSetup(false);
  app.setSession(std::nullopt);
  EXPECT_EQ(content().mid(2, 2), (QStringList{"Account", "\u2014"}));

  // Without a session the registration does nothing; enrolled, the set-up
  // goes on.
  h_.press("registerButton");
  EXPECT_FALSE(app.enrolling());
  app.setEnrollment(MacEnrollment{"device-1", "studio", "", "10.137.0.7", "", "127.0.0.1", 51820});
  EXPECT_TRUE(wizard_.reach("trustKeyStep"));
}

}  // namespace
}  // namespace tessal::app

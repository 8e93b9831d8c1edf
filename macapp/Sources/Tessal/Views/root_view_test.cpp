#include <gtest/gtest.h>

#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

// The root view over the app's state.
class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.show("RootView", {820, 640}); }

  // The one of the three screens that shows.
  std::string shown() {
    std::string out;
    for (const char* name : {"loadingScreen", "signInScreen", "signedInScreen"}) {
      if (h_.find(name)->isVisible()) out += (out.empty() ? "" : "+") + std::string(name);
    }
    return out;
  }

  testing::ViewHarness h_;
};

TEST_F(RootViewTest, LoadingUntilTheSessionIsKnownThenTheSignInState) {
  AppState& app = h_.app();
  EXPECT_EQ(shown(), "loadingScreen");
  h_.grab("RootViewLoading");

  app.setStatus(AuthStatus::signedOut);
  EXPECT_EQ(shown(), "signInScreen");
  h_.grab("RootViewSignedOut");
  h_.press("signInButton");
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);  // the connect page, through the app's opener
  EXPECT_EQ(h_.f.opener.opened[0].path(), "/app/connect");
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);
  EXPECT_EQ(h_.find("signInButton")->property("text").toString(), "Open the Browser Again");

  app.setBrowserLogin(BrowserLoginPhase::failure("<b>No</b> such sign-in."));
  QQuickItem* error = h_.find("signInError");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->property("text").toString(), "<b>No</b> such sign-in.");  // shown as it is
  h_.grab("RootViewSignInFailed");

  app.setStatus(AuthStatus::signedIn);
  app.setBrowserLogin({});
  app.setSession(Session{"access", "refresh", {}, {"user-1", "user@cloud.localhost"}});
  app.setEnrollment(MacEnrollment{"device-1", "host", "", "10.137.0.7", "", "127.0.0.1", 51820});
  app.publishRunState(RunState::serving);
  app.setTunnelUp(true);
  EXPECT_EQ(shown(), "signedInScreen");
  EXPECT_EQ(h_.textsOf("signedInScreen"),
            (QStringList{"Signed in as user@cloud.localhost", "This computer hosts as \u201chost\u201d.",
                         "Hosting: serving, tunnel up"}));
  h_.grab("RootViewSignedIn");

  app.setStatus(AuthStatus::unknown);
  EXPECT_EQ(shown(), "loadingScreen");
}

}  // namespace
}  // namespace tessal::app

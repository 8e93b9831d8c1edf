#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/app/setup_wizard.h"

namespace tessal::app {
namespace {

// The root view over the app's state.
class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_.start();
    h_.show("RootView", {820, 640});
  }

  // The one of the three screens that shows.
  std::string shown() {
    std::string out;
    for (const char* name : {"loadingScreen", "onboardingScreen", "signedInScreen"}) {
      QQuickItem* screen = h_.find(name);
      bool showing = screen && screen->isVisible() && (name != std::string("onboardingScreen") ||
                                                       screen->property("item").value<QObject*>() != nullptr);
      if (showing) out += (out.empty() ? "" : "+") + std::string(name);
    }
    return out;
  }
  QString step() {
    QQuickItem* steps = h_.find("steps");
    auto* current = steps ? steps->property("currentItem").value<QQuickItem*>() : nullptr;
    return current ? current->objectName() : QString();
  }

  testing::ViewHarness h_;
  testing::SetupWizard wizard_{h_};
};

TEST_F(RootViewTest, LoadingUntilTheSessionIsKnownThenTheSetUpUntilSetUpAndSignedIn) {
  AppState& app = h_.app();
  EXPECT_EQ(shown(), "loadingScreen");
  h_.grab("RootViewLoading");

  // Signed out: the set-up, its keys taken. Return goes on from the check
  // of this computer, and again past the helper, approved already.
  h_.f.helper->current = HelperServiceStatus::enabled;
  app.setStatus(AuthStatus::signedOut);
  EXPECT_EQ(shown(), "onboardingScreen");
  EXPECT_EQ(step(), "systemCheckStep");
  h_.grab("RootViewSignedOut");
  h_.key(Qt::Key_Return);
  EXPECT_EQ(step(), "loginStep");
  h_.key(Qt::Key_Return);
  ASSERT_EQ(h_.f.opener.opened.size(), 1u);  // the connect page, through the app's opener
  EXPECT_EQ(h_.f.opener.opened[0].path(), "/app/connect");
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);

  // Signed in, not set up: still the set-up.
  app.setStatus(AuthStatus::signedIn);
  app.setBrowserLogin({});
  app.setSession(Session{"access", "refresh", {}, {"user-1", "user@cloud.localhost"}});
  EXPECT_EQ(shown(), "onboardingScreen");
  EXPECT_EQ(step(), "registerStep");

  app.setEnrollment(MacEnrollment{"device-1", "host", "", "10.137.0.7", "", "127.0.0.1", 51820});
  app.setUserKeyPinned(true);
  app.publishRunState(RunState::serving);
  app.setTunnelUp(true);
  EXPECT_EQ(shown(), "signedInScreen");
  EXPECT_EQ(h_.textsOf("signedInScreen"),
            (QStringList{"Signed in as user@cloud.localhost", "This computer hosts as \u201chost\u201d.",
                         "Hosting: serving, tunnel up"}));
  h_.grab("RootViewSignedIn");

  // A set-up shown again starts over, at the check of this computer.
  app.setUserKeyPinned(false);
  EXPECT_EQ(shown(), "onboardingScreen");
  EXPECT_EQ(step(), "systemCheckStep");

  app.setStatus(AuthStatus::unknown);
  EXPECT_EQ(shown(), "loadingScreen");
}

// A removal asked for during the set-up shows its sheet over it.
TEST_F(RootViewTest, TheRemovalSheetShowsOverTheSetUp) {
  h_.app().setStatus(AuthStatus::signedOut);
  ASSERT_EQ(shown(), "onboardingScreen");
  h_.app().setRemovalRequest(RemovalRequest{AccountRemoval::Mode::clearLeftovers, false});
  QObject* sheet = nullptr;
  ASSERT_TRUE(h_.settle(
      [&] {
        sheet = h_.object("removalSheet");
        return sheet && sheet->property("opened").toBool();
      },
      std::chrono::milliseconds(0)));
  EXPECT_EQ(shown(), "onboardingScreen");
  h_.grab("RootViewRemovalOverSetUp");
}

}  // namespace
}  // namespace tessal::app

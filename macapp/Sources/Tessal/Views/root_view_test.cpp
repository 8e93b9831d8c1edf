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
    for (const char* name : {"loadingScreen", "onboardingScreen", "readyScreen"}) {
      QQuickItem* screen = h_.find(name);
      bool showing = screen && screen->isVisible() && (name == std::string("loadingScreen") ||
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
  EXPECT_EQ(shown(), "readyScreen");  // at once: the set-up's last screen is not waited for
  EXPECT_EQ(h_.window().root()->property("windowTitle").toString(), "Overview");
  h_.press("row-account");
  EXPECT_EQ(h_.window().root()->property("windowTitle").toString(), "Account");
  h_.grab("RootViewReady");

  // Ready and no longer set up: the set-up again, from the check of this computer.
  app.setUserKeyPinned(false);
  EXPECT_EQ(shown(), "onboardingScreen");
  EXPECT_EQ(step(), "systemCheckStep");
  EXPECT_EQ(h_.window().root()->property("windowTitle").toString(), "Tessal");

  // The set-up stays through a change of the session, even to unknown.
  app.setStatus(AuthStatus::unknown);
  EXPECT_EQ(shown(), "onboardingScreen");
  app.setStatus(AuthStatus::signedIn);
  app.setUserKeyPinned(true);
  EXPECT_EQ(shown(), "readyScreen");
  app.setStatus(AuthStatus::unknown);  // ready: back to loading
  EXPECT_EQ(shown(), "loadingScreen");
}

// A removal asked for while loading shows its sheet over "Loading …".
TEST_F(RootViewTest, TheRemovalSheetShowsOverLoading) {
  ASSERT_EQ(shown(), "loadingScreen");
  h_.f.vm->report({VMManager::State::running, {}});  // the resumed run waits for it on the clock
  h_.app().setRemovalRequest(RemovalRequest{AccountRemoval::Mode::leaveAccount, true});
  ASSERT_TRUE(h_.settle(
      [&] {
        QObject* sheet = h_.object("removalSheet");
        return sheet && sheet->property("opened").toBool();
      },
      std::chrono::milliseconds(0)));
  EXPECT_EQ(shown(), "loadingScreen");
  h_.grab("RootViewRemovalOverLoading");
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
  // A shade over the window, and none of the set-up's buttons beside the
  // sheet's; the set-up comes back when the sheet closes.
  QQuickItem* shade = h_.find("removalShade");
  ASSERT_NE(shade, nullptr);
  EXPECT_TRUE(shade->isVisible());
  EXPECT_EQ(shade->width(), h_.window().root()->width());
  EXPECT_FALSE(h_.find("onboardingScreen")->isVisible());
  h_.grab("RootViewRemovalOverSetUp");
  h_.app().clearRemovalRequest();
  EXPECT_TRUE(h_.find("onboardingScreen")->isVisible());
}

}  // namespace
}  // namespace tessal::app

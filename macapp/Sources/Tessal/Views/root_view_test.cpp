#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

// The root view over a stand-in of the app state with the members it reads.
class RootViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = places_.root() / "Root.qml";
    std::ofstream(file) << R"(import QtQuick
import Tessal.Views
RootView {
    width: 820; height: 640
    app: QtObject {
        objectName: "app"
        property string status: "unknown"
        property var browserLogin: ({phase: "idle", message: ""})
        property var session
        property var enrollment
        property var enrollError
        property string runState: "idle"
        property bool tunnelUp: false
        property int started: 0
        function startBrowserLogin() {
            started++
            browserLogin = {phase: "waitingForBrowser", message: ""}
        }
    }
}
)";
    window_ = std::make_unique<testing::QmlWindow>(QString::fromStdString(file.string()));
    ASSERT_TRUE(window_->errors().isEmpty()) << window_->errors().toStdString();
    app_ = window_->root()->property("app").value<QObject*>();
    ASSERT_NE(app_, nullptr);
  }

  // The one of the three screens that shows.
  std::string shown() {
    std::string out;
    for (const char* name : {"loadingScreen", "signInScreen", "signedInScreen"}) {
      if (window_->item(name)->isVisible()) out += (out.empty() ? "" : "+") + std::string(name);
    }
    return out;
  }

  testing::FakePlaces places_;
  std::unique_ptr<testing::QmlWindow> window_;
  QObject* app_ = nullptr;
};

TEST_F(RootViewTest, LoadingUntilTheSessionIsKnownThenTheSignInState) {
  EXPECT_EQ(shown(), "loadingScreen");
  window_->grab("RootViewLoading");

  app_->setProperty("status", "signedOut");
  EXPECT_EQ(shown(), "signInScreen");
  window_->grab("RootViewSignedOut");
  QQuickItem* button = window_->item("signInButton");
  window_->click(button, {button->width() / 2, button->height() / 2});
  EXPECT_EQ(app_->property("started").toInt(), 1);
  EXPECT_EQ(button->property("text").toString(), "Open the Browser Again");

  app_->setProperty("browserLogin", QVariantMap{{"phase", "failed"}, {"message", "<b>No</b> such sign-in."}});
  QQuickItem* error = window_->item("signInError");
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->property("text").toString(), "<b>No</b> such sign-in.");  // shown as it is
  window_->grab("RootViewSignInFailed");

  app_->setProperty("status", "signedIn");
  app_->setProperty("browserLogin", QVariantMap{{"phase", "idle"}, {"message", ""}});
  app_->setProperty("session", QVariantMap{{"email", "user@cloud.localhost"}});
  app_->setProperty("enrollment", QVariantMap{{"name", "host"}});
  app_->setProperty("runState", "serving");
  app_->setProperty("tunnelUp", true);
  EXPECT_EQ(shown(), "signedInScreen");
  EXPECT_EQ(window_->item("hostingState")->property("text").toString(), "Hosting: serving, tunnel up");
  window_->grab("RootViewSignedIn");

  app_->setProperty("status", "unknown");
  EXPECT_EQ(shown(), "loadingScreen");
}

}  // namespace
}  // namespace tessal::app

/*
 * Drives the update views, the check button and the update dialog, against a real AppUpdater that
 * reads its feed from a loopback HTTP server. serve swaps the feed body under a mutex, because the
 * server's handler reads it on its own thread. waitForCheck runs a trigger and then waits for
 * exactly one checkFinished. The button test follows the enabled state through no updater, an
 * unstarted updater and a running check. The dialog tests check which results open the dialog, and
 * its texts, for user-started and scheduled checks.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <fstream>
#include <memory>
#include <mutex>

#include "Core/settings_file.h"
#include "Models/app_updater.h"
#include "common/test_http_server.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/qml_window.h"
#include "tests/support/app/recording_url_opener.h"

namespace tessal::app {
namespace {

// Feed answers: kNewer's version is above the updater's own 0.9.0 and kSame equals it, so a check
// of kSame reports up to date.
constexpr const char* kNewer = R"({"version":"1.4.0","build":"140","url":"https://tessal.localhost/download"})";
constexpr const char* kSame = R"({"version":"0.9.0","build":"90","url":"https://tessal.localhost/download"})";

// A real updater reading its feed from a loopback server.
class UpdateViewsTest : public ::testing::Test {
 protected:
  // Replaces the body the server returns on its next request; the lock pairs with the one the
  // server's handler takes.
  void serve(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

  // The spy exists before start() runs, so a finish that happens during start itself is still
  // counted; the wait allows up to 10 s for exactly one.
  void waitForCheck(const std::function<void()>& start) {
    QSignalSpy finished(&updater_, &AppUpdater::checkFinished);
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10000));
  }

  std::mutex mu_;
  // Starts at the updater's own version, so a check made before any serve() finds nothing newer.
  std::string body_ = kSame;
  tessal::testing::TestHttpServer feed_{[this](const tessal::testing::RecordedRequest&) {
    std::lock_guard lock(mu_);
    return tessal::testing::httpAnswer(200, body_);
  }};
  testing::FakePlaces places_;
  SettingsFile defaults_{places_.places().preferencesFile()};
  testing::FakeScheduler scheduler_;
  CloudTransport transport_;
  testing::RecordingUrlOpener opener_;
  // Declared after the server, settings, scheduler, transport and opener it takes, so those are
  // built before it and destroyed after it.
  AppUpdater updater_{{QUrl(QString::fromStdString(feed_.url() + "/feed.json")), "0.9.0", "90", defaults_, scheduler_,
                       transport_, opener_}};
};

TEST_F(UpdateViewsTest, CheckButtonWaitsForTheUpdaterAndStartsAUserCheck) {
  const auto file = places_.root() / "Button.qml";
  // The QML is written as a file under the fake places' root, and the window loads it from there
  // with the app's module imported.
  std::ofstream(file) << "import Tessal.Views\nCheckForUpdatesButton {}\n";
  testing::QmlWindow window(QString::fromStdString(file.string()));
  ASSERT_TRUE(window.errors().isEmpty()) << window.errors().toStdString();
  QQuickItem* button = window.root();
  EXPECT_EQ(button->property("text").toString(), QString::fromUtf8("Check for Updates\u2026"));
  EXPECT_FALSE(button->isEnabled());  // no updater

  button->setProperty("updater", QVariant::fromValue<QObject*>(&updater_));
  // Having an updater is not enough: the button stays disabled until start().
  EXPECT_FALSE(button->isEnabled());  // not started
  updater_.start();
  EXPECT_TRUE(button->isEnabled());
  window.grab("CheckForUpdatesButton");

  // The spy is set before the click so the user check's finish is caught; the button turns off as
  // soon as the check begins.
  QSignalSpy finished(&updater_, &AppUpdater::checkFinished);
  window.click(button, QPointF(button->width() / 2, button->height() / 2));
  EXPECT_FALSE(button->isEnabled());  // while it runs
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 10000));
  // The first argument of the one emission is expected true for a check started from the button.
  EXPECT_TRUE(finished[0][0].toBool());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(updater_.result(), AppUpdater::Result::upToDate);
}

class UpdateDialogTest : public UpdateViewsTest {
 protected:
  void SetUp() override {
    // The dialog is its own window: if create() does not return a QQuickWindow, the cast leaves
    // null and SetUp fails, printing the component's errors.
    component_.setData("import Tessal.Views\nUpdateDialog {}\n", QUrl("qrc:/dialog_test.qml"));
    dialog_.reset(qobject_cast<QQuickWindow*>(component_.create()));
    ASSERT_NE(dialog_, nullptr) << component_.errorString().toStdString();
    dialog_->setProperty("updater", QVariant::fromValue<QObject*>(&updater_));
  }

  QString text(const char* name) const { return item(name)->property("text").toString(); }
  // A missing child records a non-fatal failure that names it, and null is returned.
  QQuickItem* item(const char* name) const {
    auto* found = dialog_->findChild<QQuickItem*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Waits for the window to be exposed before grabbing, then writes name.png into the build's grab
  // folder, creating the folder if it is absent.
  void grab(const QString& name) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    QDir().mkpath(TESSAL_GRAB_DIR);
    dialog_->grabWindow().save(QStringLiteral(TESSAL_GRAB_DIR "/%1.png").arg(name));
  }

  QQmlEngine engine_;
  QQmlComponent component_{&engine_};
  std::unique_ptr<QQuickWindow> dialog_;
};

TEST_F(UpdateDialogTest, NewerVersionShowsItsPageButton) {
  serve(kNewer);
  EXPECT_FALSE(dialog_->isVisible());
  waitForCheck([&] { updater_.checkForUpdates(); });
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(dialog_->title(), "Software Update");
  EXPECT_EQ(text("updateHeading"), "A new version of Tessal is available.");
  EXPECT_EQ(text("updateDetail"), "Tessal 1.4.0 is available. You have 0.9.0. Download it from its page; Tessal never "
                                  "installs updates by itself.");
  QQuickItem* open = item("updateOpenPage");
  EXPECT_TRUE(open->isVisible());
  EXPECT_EQ(text("updateClose"), "Not Now");
  grab("UpdateDialogNewer");

  // Clicks 10 px inside the button, mapped to scene coordinates, because mouseClick takes
  // positions in the window.
  QTest::mouseClick(dialog_.get(), Qt::LeftButton, {}, open->mapToScene(QPointF(10, 10)).toPoint());
  EXPECT_EQ(opener_.opened, std::vector<QUrl>{QUrl("https://tessal.localhost/download")});
  EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(UpdateDialogTest, UpToDateOrFailedAfterAUserCheckOnly) {
  updater_.start();
  // Advancing the fake clock by zero runs the check that start() scheduled at once; an automatic
  // up-to-date result leaves the dialog hidden.
  waitForCheck([&] { scheduler_.advance(std::chrono::seconds(0)); });  // the first automatic check
  EXPECT_FALSE(dialog_->isVisible());

  waitForCheck([&] { updater_.checkForUpdates(); });
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(text("updateHeading"), "Tessal is up to date.");
  EXPECT_EQ(text("updateDetail"), "Version 0.9.0 is the newest version available.");
  EXPECT_FALSE(item("updateOpenPage")->isVisible());
  EXPECT_EQ(text("updateClose"), "OK");
  grab("UpdateDialogUpToDate");
  dialog_->close();

  // A body that is not JSON makes the check fail; the detail is expected as plain text, so markup
  // in the reason is not rendered.
  serve("<b>not json</b>");
  waitForCheck([&] { updater_.checkForUpdates(); });
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(text("updateHeading"), "The update check failed.");
  EXPECT_TRUE(text("updateDetail").startsWith("The update feed could not be read: "));
  EXPECT_EQ(item("updateDetail")->property("textFormat").toInt(), Qt::PlainText);
  grab("UpdateDialogFailed");
}

TEST_F(UpdateDialogTest, AnAutomaticCheckShowsOnlyANewerVersion) {
  serve(kNewer);
  updater_.start();
  // The same scheduled first check as above, but with a newer version, which opens the dialog
  // without a user check.
  waitForCheck([&] { scheduler_.advance(std::chrono::seconds(0)); });
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(text("updateHeading"), "A new version of Tessal is available.");
}

}  // namespace
}  // namespace tessal::app

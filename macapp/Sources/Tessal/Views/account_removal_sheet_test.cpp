/*
 * Drives the account-removal sheet in the root view through each removal mode: what each
 * confirmation lists, the offline choice when the cloud is unreachable, and failures before and
 * after the point past which removal can't be cancelled. It also covers the owner check and "Pause
 * instead". The fixture signs in an enrolled computer with two apps, one domain and a data file.
 * present raises a removal request and waits for the sheet, until runs the procedure to a named
 * phase, and closed waits for both sheet and request to go. The removal marker file on disk shows
 * whether a removal is pending; the tests check when it appears and when it is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Auth/session_store.h"
#include "Models/enrollment_store.h"
#include "AppState/removal_marker.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/fake_cloud_test.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using AccountRemoval::Mode;
using testing::refused;
using testing::unavailable;
namespace fs = std::filesystem;

// The warning that ends every confirmation, whatever the mode.
const QString kDanger = "Nothing is backed up. Save anything you want to keep before you continue.";
// The seven step labels of a full, online leave, in the order the sheet lists them.
const QStringList kLeaveSteps{"Checking the connection", "Removing this computer from your account",
                              "Uninstalling apps",       "Removing web addresses",
                              "Stopping hosting",        "Deleting data on this computer",
                              "Signing out"};
// Offline removal skips the connection check and account removal, leaving the five steps from
// "Uninstalling apps" on.
const QStringList kOfflineSteps = kLeaveSteps.mid(2);
// The only two steps a leftovers clear runs and shows.
const QStringList kLeftoverSteps{"Stopping hosting", "Deleting data on this computer"};

// The root view over the app's state, presenting the removal sheet with a
// real procedure, on an enrolled, signed-in computer. The cloud is
// unreachable here (loopback port 9) and no agent or engine runs: their
// steps are skipped.
class AccountRemovalSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppState& app = h_.start();
    app.setStatus(AuthStatus::signedIn);
    // The session expires an hour after the scheduler's wall clock, so it stays valid for the
    // whole test.
    app.setSession(Session{"access", "refresh", h_.f.scheduler.wallNow() + 3600s, {"user-1", "user@cloud.localhost"}});
    app.setEnrollment(testing::enrolledAsDevice0());
    // The second instance id carries markup. The listing must show it verbatim, and it comes
    // before "wiki" there.
    app.setInstances({{.id = "1", .instanceId = "wiki-a1b2", .templateId = "wiki", .desiredState = "running"},
                      {.id = "2", .instanceId = "<b>blog</b>", .templateId = "blog", .desiredState = "running"}});
    app.setDomains({{.id = "d", .domain = "blog.example.org"}});
    // Three megabytes of data, written so that they take blocks.
    fs::create_directories(places().appFolder());
    // The confirmation reports these 3,000,000 bytes as "3 MB". Deleting this file is what the
    // data step does, and what diskStuck blocks.
    std::ofstream(places().appFolder() / "docker-data.img") << std::string(3'000'000, 'x');
    h_.show("RootView", {820, 720});
  }

  const Places& places() { return h_.f.places.places(); }
  QObject* sheet() { return h_.object("removalSheet"); }

  // The sheet opens on the request; only the real loop turns, so a run
  // that waits on the clock holds still.
  void present(Mode mode, bool resume = false) {
    h_.app().setRemovalRequest(RemovalRequest{mode, resume});
    // Zero timeout: only the event loop turns, so a running procedure doesn't advance past a clock
    // wait.
    ASSERT_TRUE(h_.settle([&] { return sheet() && sheet()->property("opened").toBool(); }, 0ms));
  }
  // Runs on, clock and all, until the procedure rests in `phase`.
  void until(const char* phase) {
    // On failure, prints the wanted phase and the actual one, or "gone" when no procedure exists.
    ASSERT_TRUE(h_.settle([&] { return h_.procedure && h_.procedure->property("phase").toString() == phase; }))
        << phase << ", is " << (h_.procedure ? h_.procedure->property("phase").toString().toStdString() : "gone");
  }
  // Needs both the sheet item destroyed and the app's removal request cleared.
  bool closed() { return h_.settle([&] { return sheet() == nullptr; }, 0ms) && !h_.app().removalRequest(); }
  // Reads texts from the sheet's content item only, so the window behind it doesn't leak into
  // comparisons.
  QStringList sheetTexts() { return h_.texts(sheet()->property("contentItem").value<QQuickItem*>()); }
  // The marker file is what RemovalMarker::pending reads back, so its presence means a removal is
  // pending.
  bool markerThere() { return fs::exists(RemovalMarker::path(places())); }
  // The VM reports running, so stopping hosting waits on the clock for it.
  void holdTheVMUp() { h_.f.vm->report({VMManager::State::running, {}}); }
  // Reporting stopped releases a stop-hosting step held by holdTheVMUp.
  void letTheVMGo() { h_.f.vm->report({VMManager::State::stopped, {}}); }

  testing::ViewHarness h_;
};

// Opens and Escape-closes each mode's sheet in turn. Since nothing is confirmed, no marker is
// written and the session and enrollment remain.
TEST_F(AccountRemovalSheetTest, EachModesConfirmationListsWhatGoes) {
  struct Row {
    const char* grab;
    Mode mode;
    QStringList texts;
  };
  const QStringList listing{"APPS THAT WILL BE UNINSTALLED, WITH ALL THEIR DATA",
                            "<b>blog</b>",
                            "wiki",
                            "WEB ADDRESSES THAT WILL STOP WORKING",
                            "blog.example.org",
                            "Data deleted from this computer",
                            "3 MB",
                            kDanger};
  const QString leaving = "Sign out and remove this computer";
  const QString leavingWhy =
      "This removes this computer from your Tessal account and deletes everything it hosts. It cannot be undone.";
  // Only leaveAccount offers "Pause instead". The leftovers mode lists no apps or web addresses,
  // just the data size.
  const Row rows[] = {
      {"RemovalConfirmLeave", Mode::leaveAccount,
       QStringList{leaving, leavingWhy} + listing +
           QStringList{"Only want to stop hosting for a while?", "Pause instead", "[Cancel]",
                       "[Remove this computer\u2026]"}},
      {"RemovalConfirmOffline", Mode::leaveAccountOffline,
       QStringList{leaving, leavingWhy} + listing + QStringList{"[Cancel]", "[Remove this computer\u2026]"}},
      {"RemovalConfirmLeftovers", Mode::clearLeftovers,
       {"Data from an earlier setup",
        "This computer still holds data from an earlier Tessal setup, possibly from another account. It has to be "
        "deleted before this computer can be set up again.",
        "Data deleted from this computer", "3 MB", kDanger, "[Not now]", "[Delete and continue\u2026]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.grab);
    present(row.mode);
    EXPECT_EQ(sheetTexts(), row.texts);
    h_.grab(row.grab);
    h_.key(Qt::Key_Escape);  // nothing started: Escape closes
    EXPECT_TRUE(closed());
  }
  EXPECT_FALSE(markerThere());
  EXPECT_TRUE(h_.app().session() && h_.app().enrollment());  // nothing ran
}

// The VM is held up first, so the offline run can be inspected while its stop-hosting step is
// blocked.
TEST_F(AccountRemovalSheetTest, UnreachableThenOnThisComputerOnlyToTheEnd) {
  holdTheVMUp();
  present(Mode::leaveAccount);
  h_.press("confirmButton");
  // The cloud can't be reached, so confirming stops at the offline choice before anything changes,
  // and no marker exists yet.
  until("offlineChoice");
  EXPECT_EQ(sheetTexts(),
            (QStringList{"Tessal is not reachable",
                         "Nothing has changed yet. Try again, or remove Tessal from this computer only. This computer "
                         "then stays listed in your account, with its apps and web addresses, until you delete it in "
                         "the dashboard.",
                         "[Cancel]", "[Try again]", "[Remove from this computer only]"}));
  EXPECT_FALSE(markerThere());
  h_.grab("RemovalOfflineChoice");

  // Choosing this-computer-only starts the offline mode, which writes its own marker.
  h_.press("offlineButton");
  // Held while the VM is still up: running, and locked.
  ASSERT_TRUE(h_.settle([&] { return h_.procedure->state(AccountRemoval::Step::stopHosting).kind ==
                                     AccountRemoval::StepState::Kind::running; }, 0ms));
  EXPECT_EQ(RemovalMarker::pending(places()), Mode::leaveAccountOffline);
  EXPECT_EQ(sheetTexts(), QStringList{"Removing this computer"} + kOfflineSteps +
                              QStringList{"Please keep Tessal open."});
  h_.grab("RemovalRunningOffline");
  h_.key(Qt::Key_Escape);
  // A click outside the sheet, like Escape, must leave a running sheet open.
  h_.window().click(h_.window().root(), {5, 5});
  EXPECT_NE(sheet(), nullptr);

  letTheVMGo();
  // Once the VM stops, the held step completes and the rest run through.
  until("finished");
  EXPECT_EQ(sheetTexts(), QStringList({"This computer is signed out and clean",
                                       "Its apps and data are gone from this computer. Delete it in the dashboard to "
                                       "release its web addresses."}) +
                              kOfflineSteps + QStringList{"[Close]"});
  h_.grab("RemovalFinishedOffline");
  // Finishing removes the marker, the data file, the session and the enrollment together.
  EXPECT_FALSE(markerThere());
  EXPECT_FALSE(fs::exists(places().appFolder() / "docker-data.img"));
  EXPECT_FALSE(h_.app().session() || h_.app().enrollment());
  h_.key(Qt::Key_Return);  // Close, then to the tray
  EXPECT_TRUE(closed());
  // h_.calls records the view's calls; Close must end with the window going to the menu bar.
  EXPECT_EQ(h_.calls.back(), "minimizeToMenuBar");
}

TEST_F(AccountRemovalSheetTest, FailuresSayWhetherAnythingChangedAndOfferTheWayOn) {
  // Resumed and unreachable: nothing changed yet; Cancel keeps the marker.
  RemovalMarker::write(places(), Mode::leaveAccount);
  // resume=true with the marker already present runs straight into the unreachable cloud and lands
  // in failed rather than the offline choice.
  present(Mode::leaveAccount, true);
  until("failed");
  EXPECT_EQ(sheetTexts(), (QStringList{"That stopped part way",
                                       "Tessal is not reachable. Check the connection and try again.",
                                       "Nothing has been removed yet."} +
                              kLeaveSteps + QStringList{"[Cancel]", "[Try again]"}));
  h_.grab("RemovalFailedBefore");
  h_.press("closeButton");
  EXPECT_TRUE(closed());
  EXPECT_EQ(RemovalMarker::pending(places()), Mode::leaveAccount);

  // Data that stays: past the point, so only "Try again", and no way out.
  h_.rig.diskStuck = true;
  present(Mode::clearLeftovers);
  h_.press("confirmButton");
  until("failed");
  const QString stuck = "These could not be deleted: docker-data.img. Quit anything that uses them and try again.";
  EXPECT_EQ(sheetTexts(), (QStringList{"That stopped part way", stuck,
                                       "Try again to finish. Steps that are done will not run twice.",
                                       "Stopping hosting", "Deleting data on this computer", "[Try again]"}));
  h_.grab("RemovalFailedPast");
  h_.key(Qt::Key_Escape);
  // Escape no longer closes the sheet once something has been removed.
  EXPECT_NE(sheet(), nullptr);
  h_.rig.diskStuck = false;
  h_.key(Qt::Key_Return);  // the default button: Try again
  until("finished");
  EXPECT_EQ(sheetTexts(), QStringList({"Old data deleted", "This computer is clean. Setup continues now."}) +
                              kLeftoverSteps + QStringList{"[Continue setup]"});
  h_.grab("RemovalFinishedLeftovers");
  h_.press("defaultButton");
  EXPECT_TRUE(closed());
}

// A stopped engine: the failure names it, with nothing to quit, and its
// message and command stand once.
TEST_F(AccountRemovalSheetTest, AStoppedEngineIsNamedAsTheCause) {
  // Precondition: this rig starts with the engine stopped, so the failure text must name it rather
  // than files to quit.
  ASSERT_TRUE(h_.rig.engineStopped());
  present(Mode::clearLeftovers);
  h_.press("confirmButton");
  until("failed");
  const QString why =
      "Docker Engine is not running. The apps' containers and volumes stay until Tessal can use Docker, and so do "
      "the hosting data folders on this computer. An administrator starts it by running this as root:";
  const QString command = "systemctl start docker";
  EXPECT_EQ(sheetTexts(), (QStringList{"That stopped part way", why, command,
                                       "Try again to finish. Steps that are done will not run twice.",
                                       "Stopping hosting", "Deleting data on this computer", "[Try again]"}));
  h_.grab("RemovalFailedEngineStopped");
}

TEST_F(AccountRemovalSheetTest, TheOwnersAnswerAndWhyTheOwnerCouldNotBeAsked) {
  present(Mode::leaveAccount);
  // A refused owner check must leave the sheet in confirm with nothing written.
  h_.rig.owner.next = refused();
  h_.press("confirmButton");
  // Waits until the owner was asked and the button is enabled again, showing the check has
  // finished.
  ASSERT_TRUE(h_.settle([&] { return h_.rig.owner.asked == 1 && h_.find("confirmButton")->isEnabled(); }, 0ms));
  EXPECT_EQ(h_.procedure->property("phase").toString(), "confirm");  // refused: nothing happens
  EXPECT_FALSE(markerThere());

  // An unavailable check must show its reason in the sheet, unlike a refusal.
  h_.rig.owner.next = unavailable("Can't confirm it's you: no polkit authentication agent is running.");
  h_.press("confirmButton");
  ASSERT_TRUE(h_.settle([&] { return h_.rig.owner.asked == 2 && h_.find("confirmButton")->isEnabled(); }, 0ms));
  EXPECT_TRUE(sheetTexts().contains("Can't confirm it's you: no polkit authentication agent is running."));
  h_.grab("RemovalConfirmAuthProblem");
  EXPECT_EQ(h_.procedure->property("phase").toString(), "confirm");
}

TEST_F(AccountRemovalSheetTest, PauseInsteadPausesOnlyWhenNotPausedAndCloses) {
  // From serving the link pauses. From paused it must leave the state paused, not toggle it back.
  for (RunState runState : {RunState::serving, RunState::paused}) {
    h_.app().publishRunState(runState);
    present(Mode::leaveAccount);
    QQuickItem* link = h_.find("pauseInstead");
    // Clicks the link's centre rather than pressing a named button.
    h_.window().click(link, {link->width() / 2, link->height() / 2});
    EXPECT_TRUE(closed());
    EXPECT_EQ(h_.app().runState(), RunState::paused);
  }
}

// A computer the account still lists: the device goes first, so a later
// failure can only be finished, never cancelled.
class AccountRemovalSheetCloudTest : public testing::FakeCloudTest {
 protected:
  testing::ViewHarness h_;
};

TEST_F(AccountRemovalSheetCloudTest, AFailureAfterLeavingTheAccountCanOnlyBeFinished) {
  const Places& places = h_.f.places.places();
  // The session user has no email here.
  SessionStore(h_.f.secrets).save(Session{"access", "refresh", h_.f.scheduler.wallNow() + 3600s, {"user-1", std::nullopt}});
  EnrollmentStore(places, h_.f.secrets)
      .save(testing::enrolledAsDevice0());
  RemovalMarker::write(places, Mode::leaveAccount);  // as during a removal: restoring starts no hosting
  AppState& app = h_.start(config_);
  // restore finds the marker and raises the removal request itself, which the settle below waits
  // for.
  app.restore();
  ASSERT_TRUE(h_.settle([&] { return app.status() == AuthStatus::signedIn && app.removalRequest(); }));
  fs::create_directories(places.appFolder());
  std::ofstream(places.appFolder() / "docker-data.img") << "x";
  h_.rig.diskStuck = true;
  h_.show("RootView", {820, 720});
  // Showing the view resumes the procedure against the fake cloud. Account removal succeeds, then
  // the stuck disk fails the data step.
  ASSERT_TRUE(h_.settle([&] { return h_.procedure && h_.procedure->property("phase").toString() == "failed"; }));
  EXPECT_EQ(h_.procedure->state(AccountRemoval::Step::removeFromAccount).kind, AccountRemoval::StepState::Kind::done);
  QObject* sheet = h_.object("removalSheet");
  const QStringList texts = h_.texts(sheet->property("contentItem").value<QQuickItem*>());
  EXPECT_TRUE(texts.contains("Try again to finish. Steps that are done will not run twice."));
  // With the device already gone from the account, Cancel must not be offered, only Try again.
  EXPECT_FALSE(texts.contains("[Cancel]"));
  EXPECT_TRUE(texts.contains("[Try again]"));
  h_.grab("RemovalFailedAfterLeaving");
}

}  // namespace
}  // namespace tessal::app

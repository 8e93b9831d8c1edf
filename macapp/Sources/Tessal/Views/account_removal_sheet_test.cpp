#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/app/fake_places.h"
#include "tests/support/app/qml_window.h"

namespace tessal::app {
namespace {

// The root view over a stand-in of the app state, whose procedure is a
// stand-in with the members the sheet reads; the tests set its phase.
class AccountRemovalSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = places_.root() / "Root.qml";
    std::ofstream(file) << R"(import QtQuick
import Tessal.Views
RootView {
    width: 820; height: 700
    app: QtObject {
        objectName: "app"
        property string status: "signedIn"
        property var browserLogin: ({phase: "idle", message: ""})
        property var session: ({email: "user@cloud.localhost"})
        property var enrollment: ({name: "host"})
        property var enrollError
        property string runState: "serving"
        property bool tunnelUp: true
        property var removalRequest: null
        property int toggles: 0
        property int continued: 0
        property int minimized: 0
        property int made: 0
        property QtObject flow: QtObject {
            objectName: "flow"
            property string mode: "leaveAccount"
            property string phase: "confirm"
            property string phaseMessage
            property var stepRows: []
            property string detail
            property var apps: []
            property var addresses: []
            property string dataSize: "\u2013"
            property real progress: 0
            property bool pastPointOfNoReturn: false
            property string authProblem
            property bool resumed: false
            property int runs: 0
            property int offlines: 0
            property int confirmations: 0
            property int cancels: 0
            signal confirmationEnded()
            function startRun() { runs++ }
            function startOffline() { offlines++ }
            function startConfirmation() { confirmations++ }
            function cancel() { cancels++ }
        }
        function removalProcedure() { made++; return flow }
        function clearRemovalRequest() { removalRequest = null }
        function togglePause() { toggles++; runState = runState === "paused" ? "serving" : "paused" }
        function leftoverCleanupFinished() { continued++ }
        function closeToMenuBar() { minimized++ }
    }
}
)";
    window_ = std::make_unique<testing::QmlWindow>(QString::fromStdString(file.string()));
    ASSERT_TRUE(window_->errors().isEmpty()) << window_->errors().toStdString();
    app_ = window_->root()->property("app").value<QObject*>();
    flow_ = app_->property("flow").value<QObject*>();
  }

  void present(const char* mode, bool resume = false) {
    flow_->setProperty("mode", mode);
    app_->setProperty("removalRequest",
                      QVariantMap{{"mode", mode}, {"resume", resume}, {"id", QString("%1-%2").arg(mode).arg(resume)}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() && sheet()->property("opened").toBool(); }));
  }
  // Delegates and the popup's items have no QObject parent: walk the items.
  static QObject* search(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    if (QObject* child = item->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return child;
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = search(child, name)) return found;
    }
    return nullptr;
  }
  QObject* sheet() { return search(window_->view().contentItem(), "removalSheet"); }
  // Within the sheet that shows: a closed one lingers until deleted.
  QQuickItem* find(const char* name) {
    return qobject_cast<QQuickItem*>(search(sheet()->property("contentItem").value<QQuickItem*>(), name));
  }
  bool closed() {
    const bool gone = QTest::qWaitFor([&] { return sheet() == nullptr; });
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed popup leaves the overlay
    return gone && app_->property("removalRequest").isNull();
  }

  // The sheet's visible texts in reading order, "[label]" for a button.
  QStringList shown() {
    QStringList out;
    collect(sheet()->property("contentItem").value<QQuickItem*>(), out);
    return out;
  }
  static void collect(QQuickItem* item, QStringList& out) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickAbstractButton")) {
      out << "[" + item->property("text").toString() + "]" + (item->isEnabled() ? "" : "(off)");
      return;
    }
    if (item->property("digitWidth").isValid()) {  // TabularDigits: one text of many glyphs
      out << item->property("text").toString();
      return;
    }
    if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) {
      if (const QString text = item->property("text").toString(); !text.isEmpty()) out << text;
    }
    for (QQuickItem* child : item->childItems()) collect(child, out);
  }
  void press(const char* name) {
    QQuickItem* button = find(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isVisible()) << name;
    window_->view().grabWindow();  // a frame: the bar's layout places the button
    window_->click(button, {button->width() / 2, button->height() / 2});
  }
  void key(Qt::Key k) { QTest::keyClick(&window_->view(), k); }
  static QVariantMap step(int n, const char* title, const char* state, const char* message = "") {
    return {{"step", n}, {"title", title}, {"state", state}, {"message", message}};
  }

  testing::FakePlaces places_;
  std::unique_ptr<testing::QmlWindow> window_;
  QObject* app_ = nullptr;
  QObject* flow_ = nullptr;
};

TEST_F(AccountRemovalSheetTest, EachModeAndPhaseShowsItsTextsAndButtons) {
  const QVariantList leaveSteps{step(0, "Checking the connection", "done"), step(1, "Removing from your account", "done"),
                                step(2, "Uninstalling apps", "running"), step(6, "Signing out", "pending")};
  const QString danger = "Nothing is backed up. Save anything you want to keep before you continue.";
  struct Row {
    const char* grab;
    const char* mode;
    const char* phase;
    bool past;
    QStringList texts;
  };
  const Row rows[] = {
      {"RemovalConfirmLeave", "leaveAccount", "confirm", false,
       {"Sign out and remove this computer",
        "This removes this computer from your Tessal account and deletes everything it hosts. It cannot be undone.",
        "APPS THAT WILL BE UNINSTALLED, WITH ALL THEIR DATA", "<b>blog</b>", "wiki",
        "WEB ADDRESSES THAT WILL STOP WORKING", "No web addresses.", "Data deleted from this computer", "1.5 GB",
        danger, "Only want to stop hosting for a while?", "Pause instead", "[Cancel]", "[Remove this computer\u2026]"}},
      {"RemovalConfirmOffline", "leaveAccountOffline", "confirm", false,
       {"Sign out and remove this computer",
        "This removes this computer from your Tessal account and deletes everything it hosts. It cannot be undone.",
        "APPS THAT WILL BE UNINSTALLED, WITH ALL THEIR DATA", "<b>blog</b>", "wiki",
        "WEB ADDRESSES THAT WILL STOP WORKING", "No web addresses.", "Data deleted from this computer", "1.5 GB",
        danger, "[Cancel]", "[Remove this computer\u2026]"}},
      {"RemovalConfirmLeftovers", "clearLeftovers", "confirm", false,
       {"Data from an earlier setup",
        "This computer still holds data from an earlier Tessal setup, possibly from another account. It has to be "
        "deleted before this computer can be set up again.",
        "Data deleted from this computer", "1.5 GB", danger, "[Not now]", "[Delete and continue\u2026]"}},
      {"RemovalOfflineChoice", "leaveAccount", "offlineChoice", false,
       {"Tessal is not reachable",
        "Nothing has changed yet. Try again, or remove Tessal from this computer only. This computer then stays listed "
        "in your account, with its apps and web addresses, until you delete it in the dashboard.",
        "[Cancel]", "[Try again]", "[Remove from this computer only]"}},
      {"RemovalRunningLeave", "leaveAccount", "running", true,
       {"Removing this computer", "Checking the connection", "Removing from your account", "Uninstalling apps",
        "blog (1 of 2)", "Signing out", "This computer is already removed from your account. Finishing the cleanup.",
        "Please keep Tessal open."}},
      {"RemovalRunningLeftovers", "clearLeftovers", "running", true,
       {"Deleting old data", "Checking the connection", "Removing from your account", "Uninstalling apps",
        "blog (1 of 2)", "Signing out", "Please keep Tessal open."}},
      {"RemovalFinishedLeave", "leaveAccount", "finished", true,
       {"This computer is signed out and clean",
        "Its apps, web addresses and data are gone. Sign in again from the tray to set it up.",
        "Checking the connection", "Removing from your account", "Uninstalling apps", "blog (1 of 2)", "Signing out",
        "[Close]"}},
      {"RemovalFinishedOffline", "leaveAccountOffline", "finished", true,
       {"This computer is signed out and clean",
        "Its apps and data are gone from this computer. Delete it in the dashboard to release its web addresses.",
        "Checking the connection", "Removing from your account", "Uninstalling apps", "blog (1 of 2)", "Signing out",
        "[Close]"}},
      {"RemovalFinishedLeftovers", "clearLeftovers", "finished", true,
       {"Old data deleted", "This computer is clean. Setup continues now.", "Checking the connection",
        "Removing from your account", "Uninstalling apps", "blog (1 of 2)", "Signing out", "[Continue setup]"}},
      {"RemovalFailedBefore", "leaveAccount", "failed", false,
       {"That stopped part way", "<i>HTTP 500</i>", "Nothing has been removed yet.", "Checking the connection",
        "Removing from your account", "Uninstalling apps", "blog (1 of 2)", "Signing out", "[Cancel]",
        "[Try again]"}},
      {"RemovalFailedPast", "leaveAccount", "failed", true,
       {"That stopped part way", "<i>HTTP 500</i>", "Try again to finish. Steps that are done will not run twice.",
        "Checking the connection", "Removing from your account", "Uninstalling apps", "blog (1 of 2)",
        "Signing out", "[Try again]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.grab);
    flow_->setProperty("apps", QStringList{"<b>blog</b>", "wiki"});
    flow_->setProperty("dataSize", "1.5 GB");
    flow_->setProperty("stepRows", leaveSteps);
    flow_->setProperty("detail", "blog (1 of 2)");
    flow_->setProperty("phaseMessage", "<i>HTTP 500</i>");
    flow_->setProperty("progress", 0.4);
    flow_->setProperty("phase", row.phase);
    flow_->setProperty("pastPointOfNoReturn", row.past);
    present(row.mode);
    EXPECT_EQ(shown(), row.texts);
    window_->grab(row.grab);
    app_->setProperty("removalRequest", QVariant());
    ASSERT_TRUE(closed());
  }
}

TEST_F(AccountRemovalSheetTest, AFailedStepShowsItsMessageAndDetailOnlyUnderTheRunningStep) {
  flow_->setProperty("stepRows", QVariantList{step(0, "Checking the connection", "done"),
                                              step(5, "Deleting local data", "failed", "These could not be deleted."),
                                              step(6, "Signing out", "pending")});
  flow_->setProperty("detail", "left over");
  flow_->setProperty("phase", "failed");
  flow_->setProperty("phaseMessage", "These could not be deleted.");
  flow_->setProperty("pastPointOfNoReturn", true);
  present("clearLeftovers");
  EXPECT_EQ(shown(), (QStringList{"That stopped part way", "These could not be deleted.",
                                  "Try again to finish. Steps that are done will not run twice.",
                                  "Checking the connection", "Deleting local data", "These could not be deleted.",
                                  "Signing out", "[Try again]"}));
  window_->grab("RemovalFailedStep");
  key(Qt::Key_Escape);  // past the point of no return: stays
  key(Qt::Key_Return);  // the default button: Try again
  EXPECT_EQ(flow_->property("runs").toInt(), 1);
  EXPECT_NE(sheet(), nullptr);
}

TEST_F(AccountRemovalSheetTest, AnEmptyInventoryShowsItsEmptyTexts) {
  present("leaveAccount");
  const QStringList texts = shown();
  for (const char* text : {"No apps installed.", "No web addresses.", "\u2013"}) EXPECT_TRUE(texts.contains(text)) << text;
}

TEST_F(AccountRemovalSheetTest, WhileRunningNeitherEscapeNorAClickOutsideCloses) {
  flow_->setProperty("phase", "running");
  present("leaveAccount", true);
  key(Qt::Key_Escape);
  window_->click(window_->root(), {5, 5});
  EXPECT_NE(sheet(), nullptr);
  EXPECT_FALSE(app_->property("removalRequest").isNull());
}

TEST_F(AccountRemovalSheetTest, TheConfirmationIsGuardedUntilItEndsAndShowsWhyTheOwnerCouldNotBeAsked) {
  present("leaveAccount");
  EXPECT_EQ(app_->property("made").toInt(), 1);
  press("confirmButton");
  press("confirmButton");  // disabled while the first runs
  EXPECT_EQ(flow_->property("confirmations").toInt(), 1);
  EXPECT_FALSE(find("confirmButton")->isEnabled());
  flow_->setProperty("authProblem", "Can't confirm it's you: no polkit authentication agent is running.");
  QMetaObject::invokeMethod(flow_, "confirmationEnded");
  EXPECT_TRUE(find("confirmButton")->isEnabled());
  EXPECT_TRUE(shown().contains("Can't confirm it's you: no polkit authentication agent is running."));
  window_->grab("RemovalConfirmAuthProblem");
  press("confirmButton");
  EXPECT_EQ(flow_->property("confirmations").toInt(), 2);
}

TEST_F(AccountRemovalSheetTest, EveryWayOfClosingEmptiesTheRequestAndTellsTheProcedure) {
  flow_->setProperty("phase", "failed");  // Cancel before the point of no return
  present("leaveAccount");
  press("closeButton");
  EXPECT_TRUE(closed());

  flow_->setProperty("phase", "confirm");  // Escape on the confirmation
  present("leaveAccount");
  key(Qt::Key_Escape);
  EXPECT_TRUE(closed());
  EXPECT_EQ(flow_->property("cancels").toInt(), 2);

  flow_->setProperty("phase", "offlineChoice");
  present("leaveAccount");
  press("retryButton");
  press("offlineButton");
  EXPECT_EQ(flow_->property("runs").toInt(), 1);
  EXPECT_EQ(flow_->property("offlines").toInt(), 1);
  EXPECT_NE(sheet(), nullptr);
}

TEST_F(AccountRemovalSheetTest, PauseInsteadPausesOnlyWhenNotPausedAndCloses) {
  for (const char* runState : {"serving", "paused"}) {
    SCOPED_TRACE(runState);
    app_->setProperty("runState", runState);
    present("leaveAccount");
    QQuickItem* link = find("pauseInstead");
    window_->click(link, {link->width() / 2, link->height() / 2});
    EXPECT_TRUE(closed());
    EXPECT_EQ(app_->property("runState").toString(), "paused");
  }
  EXPECT_EQ(app_->property("toggles").toInt(), 1);
}

TEST_F(AccountRemovalSheetTest, ReturnOnTheFinishedSheetClosesThenGoesOn) {
  flow_->setProperty("phase", "finished");
  flow_->setProperty("pastPointOfNoReturn", true);
  present("leaveAccount");
  key(Qt::Key_Return);
  EXPECT_TRUE(closed());
  EXPECT_EQ(app_->property("minimized").toInt(), 1);

  present("clearLeftovers");
  key(Qt::Key_Return);
  EXPECT_TRUE(closed());
  EXPECT_EQ(app_->property("continued").toInt(), 1);
  EXPECT_EQ(app_->property("minimized").toInt(), 1);
}

}  // namespace
}  // namespace tessal::app

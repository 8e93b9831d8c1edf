/*
 * Drives the QML PermissionsSection through a view harness whose fake helper reports a chosen
 * status, grant result and install command, and checks the visible texts, the badge tone, the busy
 * state and the status polling. Each test sets the fake's fields before the step that reads them.
 * The harness's fake scheduler decides when queued grant work and timed status reads run, so the
 * tests step it explicitly with runPending(), advance() and settle().
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Status = HelperServiceStatus;

const QString kDetail = "Runs the encrypted tunnel that makes your apps reachable. Lives among the system services.";
const QString kFooter =
    "Tessal needs these system permissions to host your apps. A new computer grants them once, after that they "
    "usually carry over.";

class PermissionsSectionTest : public ::testing::Test {
 protected:
  // Sets the fake helper's status and root flag before showing, so the first rendering already
  // reflects them. The root flag only changes the badge for requiresApproval: "Not on yet" instead
  // of "Approval required".
  void show(Status status, bool asRoot = false) {
    h_.f.helper->current = status;
    h_.f.helper->asRoot = asRoot;
    h_.show("PermissionsSection", {560, 320});
  }
  // Expected texts in screen order: title, row label, badge and detail, then any button or error
  // lines, then the footer. An empty buttons list means no Grant button is on screen; "(off)"
  // marks a disabled button.
  QStringList helperRow(const QString& badge, const QStringList& buttons) {
    return QStringList{"Permissions", "Background helper", badge, kDetail} + buttons + QStringList{kFooter};
  }
  // Reads the watching flag of the object behind the root's approval property; the tests use it to
  // tell whether status polling is running.
  bool watching() { return h_.window().root()->property("approval").value<QObject*>()->property("watching").toBool(); }

  testing::ViewHarness h_;
};

// Only enabled hides Grant. Tone is the BadgeTone ordinal, so notFound expects 3 (Bad), other 0
// (Neutral), and the not-yet-set-up states 2 (Warning).
TEST_F(PermissionsSectionTest, EachHelperStatusHasItsBadgeAndGrantWhileNotEnabled) {
  struct Row {
    const char* name;
    Status status;
    const char* badge;
    int tone;  // BadgeTone: Neutral, Good, Warning, Bad
    bool grant;
    bool asRoot = false;
  };
  for (const Row& row : {Row{"notRegistered", Status::notRegistered, "Not set up", 2, true},
                         Row{"enabled", Status::enabled, "Granted", 1, false},
                         Row{"requiresApproval", Status::requiresApproval, "Approval required", 2, true},
                         // As root nobody approves: Grant turns it on.
                         Row{"requiresApprovalAsRoot", Status::requiresApproval, "Not on yet", 2, true, true},
                         Row{"notFound", Status::notFound, "Not found", 3, true},
                         Row{"other", Status::other, "Unknown", 0, true}}) {
    SCOPED_TRACE(row.name);
    show(row.status, row.asRoot);
    const QStringList grant = row.grant ? QStringList{"[Grant]"} : QStringList{};
    EXPECT_EQ(h_.texts(), helperRow(row.badge, grant));
    EXPECT_EQ(h_.find("permissionBadge")->property("tone").toInt(), row.tone);
    h_.grab(QStringLiteral("PermissionsSection-%1").arg(row.name));
  }
}

// One row, nothing to divide: the section ends on its row, never on a
// hairline with nothing under it.
TEST_F(PermissionsSectionTest, TheOneRowIsNotFollowedByADivider) {
  show(Status::enabled);
  // Counts visible items whose class name starts with Hairline, recursing into every child.
  // std::function is needed so the lambda can call itself.
  std::function<int(QQuickItem*)> hairlines = [&](QQuickItem* item) {
    int n = QString(item->metaObject()->className()).startsWith("Hairline") && item->isVisible() ? 1 : 0;
    for (QQuickItem* child : item->childItems()) n += hairlines(child);
    return n;
  };
  EXPECT_EQ(hairlines(h_.window().root()), 0);
}

TEST_F(PermissionsSectionTest, AFailedGrantShowsItsErrorUntilTheNextGrant) {
  show(Status::notRegistered);
  // The grant fails with this message. The command is what the view offers to be run by hand, on a
  // line of its own.
  h_.f.helper->registerResult = std::unexpected(Error("pkexec: not authorised."));
  h_.f.helper->command = "'/home/ada/Tessal.app/Contents/Helpers/tessal-helper-install' --uid 1000";
  h_.press("grantButton");
  // It waits off the main thread for the password: both buttons wait too.
  EXPECT_EQ(h_.texts(), helperRow("Not set up", {"[Grant](off)"}));
  EXPECT_TRUE(h_.find("permissionBusy")->isVisible());
  // Runs the queued grant attempt, so its failure reaches the view and the button is enabled
  // again.
  h_.f.scheduler.runPending();
  // The administrator's command on a line of its own, to select.
  EXPECT_EQ(h_.texts(),
            helperRow("Not set up", {"[Grant]",
                                     "pkexec: not authorised. An administrator can set it up by running this as root:",
                                     "'/home/ada/Tessal.app/Contents/Helpers/tessal-helper-install' --uid 1000"}));
  EXPECT_TRUE(h_.find("grantCommand")->property("selectByMouse").toBool());
  h_.grab("PermissionsSection-grantFailed");

  // The next attempt succeeds and the status reads enabled, so the row should end as Granted with
  // no Grant button.
  h_.f.helper->registerResult = {};
  h_.f.helper->current = Status::enabled;
  h_.press("grantButton");
  EXPECT_FALSE(h_.find("grantError")->isVisible());  // gone before the new attempt ends
  EXPECT_FALSE(h_.find("grantCommand")->isVisible());
  h_.f.scheduler.runPending();
  EXPECT_EQ(h_.texts(), helperRow("Granted", {}));
}

TEST_F(PermissionsSectionTest, TheStatusIsFollowedWhileShownWithoutAClick) {
  show(Status::requiresApproval);
  h_.f.helper->current = Status::enabled;  // approved elsewhere
  // settle steps the fake scheduler until the row shows Granted. The 1500 ms bound checks that the
  // change was picked up within one polling interval, with no click.
  EXPECT_TRUE(h_.settle([&] { return h_.textsOf("helperRow").contains("Granted"); }));
  EXPECT_LE(h_.f.scheduler.elapsed(), 1500ms);

  // Hiding must stop the watching. The status then changes unseen over 10 s of fake time, and the
  // 0 ms settle after showing again demands a read with no timer wait.
  h_.window().root()->setVisible(false);
  EXPECT_FALSE(watching());
  h_.f.helper->current = Status::notFound;
  h_.f.scheduler.advance(10s);
  h_.window().root()->setVisible(true);  // shown again: read at once
  EXPECT_TRUE(h_.settle([&] { return h_.textsOf("helperRow").contains("Not found"); }, 0ms));
}

}  // namespace
}  // namespace tessal::app

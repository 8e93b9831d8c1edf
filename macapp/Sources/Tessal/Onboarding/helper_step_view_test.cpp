#include <gtest/gtest.h>

#include <QQuickWindow>
#include <chrono>
#include <future>
#include <stdexcept>

#include "tests/support/app/setup_wizard.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

const QString kNeutral =
    "When you click Grant access, your computer asks for an administrator's password to allow tessal. <b>This is "
    "normal \u2014 please allow it.</b> If you miss the prompt, you can click Grant access again anytime.";
const QString kApproval =
    "Almost there: the helper is installed, but not yet for this user. Press Grant access and let an administrator "
    "turn <b>Tessal</b> on for this user with their password \u2014 this screen updates by itself.";
const QString kGranted = "Access granted \u2014 you're all set.";
// As root the installer runs at once: nobody is asked for a password.
const QString kNeutralAsRoot =
    "When you click Grant access, tessal installs its helper right away: as root, no password is asked.";
const QString kApprovalAsRoot =
    "Almost there: the helper is installed, but not yet for this user. Press Grant access to turn <b>Tessal</b> on "
    "for this user right away, with no password as root \u2014 this screen updates by itself.";

// The helper step, reached from the system check of a supported desktop.
class HelperStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wizard_.show();
    ASSERT_TRUE(wizard_.reach("systemCheckStep"));
    h_.press("continueButton");
    ASSERT_TRUE(wizard_.reach("helperStep"));
  }
  // Below the title and subtitle.
  QStringList content() { return wizard_.texts().mid(2); }
  QQuickItem* noticeText(const char* notice) { return h_.find(notice)->findChild<QQuickItem*>("noticeText"); }

  testing::ViewHarness h_;
  testing::SetupWizard wizard_{h_};
};

// The same step in an app that runs as root.
class HelperStepAsRootTest : public HelperStepTest {
 protected:
  void SetUp() override {
    h_.f.helper->asRoot = true;
    HelperStepTest::SetUp();
  }
};

// Each status as the step shows it, reached by the 1.5 s reading alone:
// the user approves and disapproves elsewhere while the step is shown.
TEST_F(HelperStepTest, EachStatusShowsWithinOneAndAHalfSeconds) {
  struct Row {
    HelperServiceStatus status;
    QStringList want;
  } rows[] = {
      // One button: an administrator's approval runs the same installer.
      {HelperServiceStatus::requiresApproval,
       {"Helper", "Approval required \u2014 an administrator's password for the installer", kApproval,
        "[Grant access]", "[Continue](off)"}},
      {HelperServiceStatus::enabled,
       {"Helper", "Active", kGranted, "[Grant access](off)", "[Continue]"}},
      {HelperServiceStatus::notFound,
       {"Helper", "Not found (check bundle/Contents/Helpers)", kNeutral, "[Grant access]", "[Continue](off)"}},
      {HelperServiceStatus::notRegistered,
       {"Helper", "Not set up", kNeutral, "[Grant access]", "[Continue](off)"}},
  };
  EXPECT_EQ(content(), rows[3].want);
  h_.grab("HelperStepNotSetUp");
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.status));
    const QStringList before = content();
    h_.f.helper->current = row.status;
    h_.f.scheduler.advance(1499ms);
    EXPECT_EQ(content(), before);
    h_.f.scheduler.advance(1ms);
    EXPECT_EQ(content(), row.want);
    if (row.status == HelperServiceStatus::requiresApproval) h_.grab("HelperStepApproval");
  }
}

// As root "Grant access" installs at once, so no notice speaks of a
// password (not as root: EachStatusShowsWithinOneAndAHalfSeconds).
TEST_F(HelperStepAsRootTest, NoNoticePromisesAPasswordPrompt) {
  EXPECT_EQ(content().value(2).toStdString(), kNeutralAsRoot.toStdString());
  h_.grab("HelperStepAsRoot");
  h_.f.helper->current = HelperServiceStatus::requiresApproval;
  h_.f.scheduler.advance(1500ms);
  EXPECT_EQ(content().value(1).toStdString(), "Not on for this user yet \u2014 Grant access turns it on");
  EXPECT_EQ(content().value(2).toStdString(), kApprovalAsRoot.toStdString());
  h_.grab("HelperStepApprovalAsRoot");
}

// A registration that throws shows its text exactly as it came, markup
// and asterisks included, in the red notice in place of the state's (whose
// fixed text renders its bold); "Grant access" can be pressed again.
TEST_F(HelperStepTest, ARegistrationThatThrowsShowsItsTextAsTyped) {
  const QString said = "pkexec: **x** is <b>not</b> allowed";
  h_.f.helper->whileRegistering = [said] { throw std::runtime_error(said.toStdString()); };
  h_.press("grantButton");
  ASSERT_TRUE(h_.settle([&] { return h_.find("errorNotice")->isVisible(); }, 0ms));
  EXPECT_EQ(content(), (QStringList{"Helper", "Not set up", said, "[Grant access]", "[Continue](off)"}));
  EXPECT_EQ(noticeText("errorNotice")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_NE(noticeText("stateNotice")->property("textFormat").toInt(), Qt::PlainText);  // its bold renders
  h_.grab("HelperStepError");
}

// No polkit authentication agent: the failure names what is missing and
// stands alone, not beside "Almost there"; the administrator's command is a
// line of its own, selectable; once the helper is active (set up by hand)
// the failure goes.
TEST_F(HelperStepTest, WithoutAnAuthenticationAgentOneNoticeAtATimeUntilTheHelperIsActive) {
  const QString said =
      "The helper could not be set up (no polkit authentication agent runs in this desktop session, so nothing can "
      "ask for an administrator's password).";
  const QString command = "'/opt/my apps/Tessal.app/Contents/Helpers/tessal-helper-install' --uid 1000";
  h_.f.helper->current = HelperServiceStatus::requiresApproval;
  h_.f.helper->registerResult = std::unexpected(Error(said.toStdString()));
  h_.f.helper->command = command.toStdString();
  h_.press("grantButton");
  ASSERT_TRUE(h_.settle([&] { return h_.find("errorNotice")->isVisible(); }, 0ms));
  EXPECT_EQ(content(), (QStringList{"Helper", "Approval required \u2014 an administrator's password for the installer",
                                    said + " An administrator can set it up by running this as root:", command,
                                    "[Grant access]", "[Continue](off)"}));
  QQuickItem* line = h_.find("errorNotice")->findChild<QQuickItem*>("noticeCommand");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->property("selectByMouse").toBool());
  EXPECT_EQ(line->property("text").toString(), command);  // a select-all copies it whole
  h_.grab("HelperStepNoAuthenticationAgent");

  h_.f.helper->current = HelperServiceStatus::enabled;
  h_.f.scheduler.advance(1500ms);
  EXPECT_EQ(content(), (QStringList{"Helper", "Active", kGranted, "[Grant access](off)", "[Continue]"}));
  EXPECT_FALSE(h_.find("errorNotice")->isVisible());
}

// The registration waits for a password off the main thread: the window
// goes on drawing (its spinner turns) until it returns.
TEST_F(HelperStepTest, TheWindowKeepsDrawingWhileTheRegistrationWaits) {
  std::promise<void> typed;
  std::shared_future<void> password = typed.get_future().share();
  h_.f.helper->whileRegistering = [password] { password.wait_for(30s); };
  h_.f.scheduler.realThreads = true;
  h_.press("grantButton");
  ASSERT_TRUE(h_.settle([&] { return h_.find("registering")->isVisible(); }, 0ms));
  EXPECT_EQ(content().mid(3), (QStringList{"[Grant access](off)", "[Continue](off)"}));
  int frames = 0;
  QObject::connect(&h_.window().view(), &QQuickWindow::frameSwapped, [&] { ++frames; });
  EXPECT_TRUE(h_.settle([&] { return frames >= 5; }, 0ms));
  typed.set_value();
  h_.f.helper->current = HelperServiceStatus::enabled;
  EXPECT_TRUE(h_.settle([&] { return content().last() == "[Continue]"; }, 0ms));
  EXPECT_FALSE(h_.find("registering")->isVisible());
}

// Leaving the step ends its reading of the status.
TEST_F(HelperStepTest, LeavingTheStepEndsTheReading) {
  h_.f.helper->current = HelperServiceStatus::enabled;
  h_.f.scheduler.advance(1500ms);
  h_.press("continueButton");
  ASSERT_TRUE(wizard_.reach("loginStep"));
  const int reads = h_.f.helper->statusReads;
  h_.f.scheduler.advance(10s);
  EXPECT_EQ(h_.f.helper->statusReads, reads);
}

}  // namespace
}  // namespace tessal::app

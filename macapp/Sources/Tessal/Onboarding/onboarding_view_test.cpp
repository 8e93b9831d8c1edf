#include <gtest/gtest.h>

#include <QSignalSpy>
#include <chrono>

#include "Stack/user_key_pinner.h"
#include "tests/support/app/setup_wizard.h"
#include "tests/support/refused_engine.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

const QString kLaptop =
    "This is a laptop. tessal hosting works best on a computer that stays powered on and connected \u2014 a laptop "
    "that sleeps will take your apps offline.";
const QString kLowMemory =
    "Less than 16 GB of memory. You can host lightweight apps, but heavier templates may struggle.";

MacEnrollment enrolled() {
  return {"device-1", "studio", std::string(43, 'k') + "=", "10.137.0.7", std::string(43, 's') + "=", "127.0.0.1",
          51820};
}

// The set-up's engine check made as nobody against a root-only socket of the
// test, as Debian's socket (root:docker 0660) meets a user without the
// group: the kernel itself refuses. Each test says what the group database
// knows of nobody, then reaches the system check step.
class RefusedEngineStep : public ::testing::Test {
 protected:
  // What the session has of group docker, and whether the socket is the
  // test's own (root:root 0660) or one as Debian sets it up.
  void reach(bool groupAwaitsLogin, bool sessionHasGroup = false, bool testsSocket = false) {
    if (!testsupport::RefusedEngine::available()) GTEST_SKIP() << "changing user needs root";
    ASSERT_TRUE(engine_.listening());
    const auto refused = engine_.checkAsNobody();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->access, EngineAccess::noPermission) << refused->detail;
    const std::optional<EngineSocket> socket =
        testsSocket ? engineSocketAt(QString::fromStdString(engine_.socketPath().string()))
                    : EngineSocket{"/var/run/docker.sock", "root", "docker", 0660};
    ASSERT_TRUE(socket);
    const EngineUser user{"nobody", groupAwaitsLogin, sessionHasGroup, socket};
    wizard_.useMachine({.engine = [=] { return EngineStatus{*refused, user}; }});
    wizard_.show();
    ASSERT_TRUE(wizard_.reach("systemCheckStep"));
  }

  testsupport::RefusedEngine engine_;
  testing::ViewHarness h_;
  testing::SetupWizard wizard_{h_};
};

// A user outside group docker: the step names the cause and the command
// that helps, selectable, and Continue waits.
TEST_F(RefusedEngineStep, AUserOutsideGroupDockerIsToldHowToGetIn) {
  reach(false);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(wizard_.texts().mid(10),
            (QStringList{"Docker Engine", "Not allowed for nobody",
                         "You may not use Docker: nobody is not in group docker. Group docker gives root's power "
                         "over this computer. To allow that, an administrator runs this as root, and then you log "
                         "in again (if Docker still refuses, restart the computer):",
                         "usermod -aG docker -- nobody", "[Check again]", "[Continue](off)"}));
  const QQuickItem* command = h_.find("noticeCommand");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->property("readOnly").toBool());
  EXPECT_TRUE(command->property("selectByMouse").toBool());
  h_.grab("Onboarding1SystemCheckOutsideGroupDocker");
}

// A user whom group docker lists already, while this login session began
// without it: the same refusal, told to log in again, with no command.
TEST_F(RefusedEngineStep, AUserAddedToGroupDockerSinceLoginIsToldToLogInAgain) {
  reach(true);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(wizard_.texts().mid(10),
            (QStringList{"Docker Engine", "Not allowed for nobody",
                         "You may not use Docker yet: nobody is in group docker, but this login session does not "
                         "have the group. Log out and log in again to use Docker; if Docker still refuses, restart "
                         "the computer.",
                         "[Check again]", "[Continue](off)"}));
  const QQuickItem* command = h_.find("noticeCommand");
  EXPECT_TRUE(command == nullptr || !command->isVisible());
  h_.grab("Onboarding1SystemCheckLogInAgain");
}

// A session that has group docker, refused by a socket the group can't
// open (root:root 0660): the socket's owner and mode are named, read from
// the socket itself, with the command that gives it to the group.
TEST_F(RefusedEngineStep, ASocketGroupDockerCannotOpenIsNamedByItsOwnerAndMode) {
  reach(false, true, true);
  if (IsSkipped() || HasFatalFailure()) return;
  const QString path = QString::fromStdString(engine_.socketPath().string());
  EXPECT_EQ(wizard_.texts().mid(10),
            (QStringList{"Docker Engine", "Not allowed for nobody",
                         "You may not use Docker: its socket " + path +
                             " is root:root 660, which group docker cannot open. An administrator gives it to group "
                             "docker, as Debian sets it up, by running this as root:",
                         "chown root:docker " + path + " && chmod 660 " + path, "[Check again]",
                         "[Continue](off)"}));
  h_.grab("Onboarding1SystemCheckSocketOwnerAndMode");
}

// A user outside group docker, refused by a socket the group can't open
// either: both commands at once, and the new login after them.
TEST_F(RefusedEngineStep, AUserOutsideGroupDockerWhomTheSocketAlsoKeepsOutGetsBothCommands) {
  reach(false, false, true);
  if (IsSkipped() || HasFatalFailure()) return;
  const QString path = QString::fromStdString(engine_.socketPath().string());
  EXPECT_EQ(wizard_.texts().mid(10),
            (QStringList{"Docker Engine", "Not allowed for nobody",
                         "You may not use Docker: its socket " + path +
                             " is root:root 660, which group docker cannot open, and nobody is not in group docker. "
                             "Group docker gives root's power over this computer. To allow that, an administrator "
                             "gives the socket to group docker, as Debian sets it up, and adds you to the group by "
                             "running this as root, and then you log in again (if Docker still refuses, restart the "
                             "computer):",
                         "chown root:docker " + path + " && chmod 660 " + path + " && usermod -aG docker -- nobody",
                         "[Check again]", "[Continue](off)"}));
  h_.grab("Onboarding1SystemCheckSocketAndGroup");
}

// A session that has group docker, refused by a socket that lets the group
// in: what else keeps it out is named, and no restart.
TEST_F(RefusedEngineStep, ASessionWithTheGroupRefusedAllTheSameIsToldWhatElseKeepsItOut) {
  reach(false, true);
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(wizard_.texts().mid(10),
            (QStringList{"Docker Engine", "Not allowed for nobody",
                         "You may not use Docker: its socket /var/run/docker.sock is root:docker 660 and this login "
                         "session has group docker, yet it refuses nobody. A restart changes nothing here: something "
                         "else keeps you out, such as an access list on the socket or a security module (AppArmor, "
                         "SELinux), which an administrator needs to look at.",
                         "[Check again]", "[Continue](off)"}));
  h_.grab("Onboarding1SystemCheckRefusedWithTheGroup");
}

// A new user's whole set-up on a portable with 8 GiB: the two warnings
// acknowledged with Return, the helper granted, the browser sign-in, the
// registration and the account key, to the last screen. Each step shows
// its dots (none on the last) and leaves a PNG.
TEST(OnboardingViewTest, ANewUserGoesFromTheSystemCheckToGetStarted) {
  testing::ViewHarness h;
  testing::SetupWizard wizard(h);
  wizard.useMachine({.memoryGiB = 8, .chassisType = "10\n"});
  wizard.show();
  AppState& app = h.app();
  QSignalSpy finished(h.window().root(), SIGNAL(finished()));

  ASSERT_TRUE(wizard.reach("systemCheckStep"));
  h.window().root()->forceActiveFocus();  // as its presenter gives it
  EXPECT_EQ(wizard.dots(), "Step 1 of 5");
  EXPECT_EQ(wizard.texts(),
            (QStringList{"Set up this computer for tessal",
                         "tessal runs your self-hosted apps on this computer. Let's make sure it's a good fit.", "Processor",
                         "Example CPU @ 3.0GHz", "Memory", "8 GB", "Debian GNU/Linux", "12", "Storage", "123 GB free",
                         "Docker Engine", "Ready", kLaptop, "[Understood]", kLowMemory, "[Understood]", "[Continue](off)"}));
  h.grab("Onboarding1SystemCheck");
  h.key(Qt::Key_Return);  // the first open warning
  EXPECT_EQ(h.f.defaults.writes.size(), 1u);
  EXPECT_EQ(h.find("notice-laptop"), nullptr);
  h.key(Qt::Key_Return);
  EXPECT_EQ(h.find("notice-lowMemory"), nullptr);
  EXPECT_TRUE(h.find("continueButton")->isEnabled());
  h.key(Qt::Key_Return);

  ASSERT_TRUE(wizard.reach("helperStep"));
  EXPECT_EQ(wizard.dots(), "Step 2 of 5");
  h.grab("Onboarding2Helper");
  h.f.helper->current = HelperServiceStatus::enabled;  // what the registration leaves
  h.press("grantButton");
  ASSERT_TRUE(h.settle([&] { return h.find("continueButton")->isEnabled(); }, 0ms));
  EXPECT_EQ(wizard.texts().mid(2, 3), (QStringList{"Helper", "Active", "Access granted \u2014 you're all set."}));
  h.grab("Onboarding2HelperActive");
  h.press("continueButton");

  ASSERT_TRUE(wizard.reach("loginStep"));
  EXPECT_EQ(wizard.dots(), "Step 3 of 5");
  h.press("signInButton");
  ASSERT_EQ(h.f.opener.opened.size(), 1u);
  EXPECT_EQ(h.f.opener.opened[0].path(), "/app/connect");
  EXPECT_EQ(wizard.texts().mid(2),
            (QStringList{"Confirm in the browser that this computer may join.", "[](off)", "[Cancel]"}));
  ASSERT_TRUE(h.settle(  // the spinner faded in
      [&] { return h.find("progress")->property("contentItem").value<QQuickItem*>()->opacity() == 1; }, 0ms));
  h.grab("Onboarding3SignIn");
  app.setBrowserLogin({BrowserLoginPhase::exchanging});
  app.setSession(Session{"access", "refresh", h.f.scheduler.wallNow() + 3600s, {"user-1", "user@cloud.localhost"}});
  app.setStatus(AuthStatus::signedIn);

  ASSERT_TRUE(wizard.reach("registerStep"));
  EXPECT_EQ(wizard.dots(), "Step 4 of 5");
  EXPECT_EQ(wizard.texts().mid(2), (QStringList{"Device", "studio", "Account", "user@cloud.localhost",
                                                "[Register this computer]"}));
  h.grab("Onboarding4Register");
  // The registration the sign-in started: it fetches the key once enrolled.
  app.setBrowserLogin({BrowserLoginPhase::settingUp});
  app.setEnrolling(true);
  EXPECT_EQ(wizard.texts().last(), "[](off)");
  app.setPendingUserKeyPin(PendingUserKeyPin{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA me@host", "default",
                                             "SHA256:7tyPzBvdGbVSFS8BGxD9UGgbsJtX0vzwPLJr2LBhjFM"});
  app.setEnrollment(enrolled());
  app.setEnrolling(false);

  ASSERT_TRUE(wizard.reach("trustKeyStep"));
  EXPECT_EQ(wizard.dots(), "Step 5 of 5");
  EXPECT_EQ(wizard.texts().mid(2), (QStringList{"default", "SHA256:7tyPzBvdGbVSFS8BGxD9UGgbsJtX0vzwPLJr2LBhjFM",
                                                "[Compare in tessal dashboard]", "[Confirm & trust]"}));
  h.grab("Onboarding5TrustKey");
  h.press("confirmButton");

  ASSERT_TRUE(wizard.reach("doneStep"));
  EXPECT_TRUE(UserKeyPinner::hasPinnedKey(h.f.places.places()));
  EXPECT_EQ(wizard.dots(), "");
  EXPECT_EQ(wizard.texts(),
            (QStringList{"You're all set",
                         "This computer is now a tessal device. Install templates and bind domains from the tessal "
                         "dashboard.",
                         "Device", "studio", "Status", "Ready", "[Get started]"}));
  h.grab("Onboarding6Done");
  h.press("getStartedButton");
  h.press("getStartedButton");
  EXPECT_EQ(finished.count(), 2);
  EXPECT_EQ(wizard.currentName(), "doneStep");
}

// A move over several steps is one slide: the old step out to the leading
// edge, the new one in from the trailing edge, nothing of the steps between.
TEST(OnboardingViewTest, AJumpOverStepsIsOneSlide) {
  testing::ViewHarness h;
  testing::SetupWizard wizard(h);
  wizard.show();
  h.f.helper->current = HelperServiceStatus::enabled;
  h.app().setStatus(AuthStatus::signedIn);
  ASSERT_TRUE(wizard.reach("systemCheckStep"));
  QQuickItem* old = h.find("systemCheckStep");
  h.press("continueButton");

  bool slid = false, between = false;
  ASSERT_TRUE(h.settle(
      [&] {
        between = between || h.find("helperStep") || h.find("loginStep");
        QQuickItem* coming = h.find("registerStep");
        const double width = wizard.stack()->width();
        if (coming && h.find("systemCheckStep") == old && coming->x() > 0 && coming->x() < width &&
            coming->opacity() < 1 && old->x() < 0 && old->x() > -width && old->opacity() < 1) {
          slid = true;
        }
        return wizard.currentName() == "registerStep" && !wizard.stack()->property("busy").toBool();
      },
      0ms));
  EXPECT_TRUE(slid);
  EXPECT_FALSE(between);
  EXPECT_EQ(wizard.current()->x(), 0);
  EXPECT_EQ(wizard.current()->opacity(), 1);
  EXPECT_TRUE(h.settle([&] { return h.find("systemCheckStep") == nullptr; }, 0ms));
}

// The last screen without an enrolment: only the status.
TEST(OnboardingViewTest, DoneWithoutAnEnrolmentShowsOnlyTheStatus) {
  testing::ViewHarness h;
  testing::SetupWizard wizard(h);
  wizard.show();
  h.f.helper->current = HelperServiceStatus::enabled;
  AppState& app = h.app();
  app.setStatus(AuthStatus::signedIn);
  app.setEnrollment(enrolled());
  app.setUserKeyPinned(true);
  ASSERT_TRUE(wizard.reach("systemCheckStep"));
  h.press("continueButton");
  ASSERT_TRUE(wizard.reach("doneStep"));
  app.setEnrollment(std::nullopt);
  EXPECT_EQ(wizard.texts().mid(2), (QStringList{"Status", "Ready", "[Get started]"}));
}

}  // namespace
}  // namespace tessal::app

#include "Stack/helper_approval.h"

#include <gtest/gtest.h>

#include <QVariant>
#include <stdexcept>

#include "tests/support/app/fake_helper_registration.h"
#include "tests/support/app/fake_scheduler.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;

// A registration whose action throws, as a broken system layer might.
class ThrowingRegistration final : public HelperRegistration {
 public:
  HelperServiceStatus status() const override { return HelperServiceStatus::notRegistered; }
  Status registerService() const override { throw std::runtime_error("the service manager went away"); }
  Status runInstaller() const override { throw std::runtime_error("no installer"); }
  std::string adminCommand() const override { return {}; }
  bool runsAsRoot() const override { return false; }
};

class HelperApprovalTest : public ::testing::Test {
 protected:
  testing::FakeScheduler scheduler_;
  std::shared_ptr<testing::FakeHelperRegistration> registration_ =
      std::make_shared<testing::FakeHelperRegistration>();
};

TEST_F(HelperApprovalTest, TheStatusIsFollowedEveryOneAndAHalfSecondsOnlyWhileWatched) {
  registration_->current = HelperServiceStatus::requiresApproval;
  HelperApproval approval(scheduler_, registration_);
  EXPECT_EQ(approval.property("status").toString(), "requiresApproval");  // read at once

  approval.setWatching(true);
  registration_->current = HelperServiceStatus::enabled;
  scheduler_.advance(1499ms);
  EXPECT_FALSE(approval.enabled());
  scheduler_.advance(1ms);
  EXPECT_TRUE(approval.enabled());

  approval.setWatching(false);
  registration_->current = HelperServiceStatus::notFound;
  scheduler_.advance(10s);
  EXPECT_EQ(approval.status(), HelperServiceStatus::enabled);  // hidden: no reads
  approval.setWatching(true);  // shown again: read at once
  EXPECT_EQ(approval.status(), HelperServiceStatus::notFound);
  EXPECT_EQ(scheduler_.pendingTimers(), 1u);  // one poll, not one per showing
}

TEST_F(HelperApprovalTest, ActionsRunOffTheMainThreadAndKeepTheirErrorUntilTheNext) {
  HelperApproval approval(scheduler_, registration_);
  registration_->registerResult = std::unexpected(Error("installer: not authorised"));
  approval.grant();
  EXPECT_TRUE(approval.busy());
  approval.grant();  // ignored while busy
  scheduler_.runPending();
  EXPECT_FALSE(approval.busy());
  EXPECT_EQ(approval.error(), "installer: not authorised");

  registration_->registerResult = {};
  registration_->current = HelperServiceStatus::enabled;
  approval.approve();
  EXPECT_TRUE(approval.error().isEmpty());  // cleared as the next action starts
  scheduler_.runPending();
  EXPECT_TRUE(approval.enabled());  // read again once the action ended
}

// A failure keeps the administrator's command apart from its text, for a
// line of its own; the text leads to it. The next action clears both.
TEST_F(HelperApprovalTest, AFailureCarriesTheAdministratorsCommandApart) {
  HelperApproval approval(scheduler_, registration_);
  registration_->command = "'/opt/my apps/tessal-helper-install' --uid 1000";
  registration_->registerResult = std::unexpected(Error("The helper could not be set up (not authorised)."));
  approval.grant();
  scheduler_.runPending();
  EXPECT_EQ(approval.error(),
            "The helper could not be set up (not authorised). An administrator can set it up by running this as "
            "root:");
  EXPECT_EQ(approval.property("command").toString(), "'/opt/my apps/tessal-helper-install' --uid 1000");

  registration_->registerResult = {};
  approval.approve();
  EXPECT_TRUE(approval.command().isEmpty());
  scheduler_.runPending();
  EXPECT_TRUE(approval.error().isEmpty());
  EXPECT_TRUE(approval.command().isEmpty());
}

// A helper found active (set up by hand, or a failure that still left it
// enabled) has no failure to show.
TEST_F(HelperApprovalTest, AnActiveHelperEndsTheFailuresText) {
  HelperApproval approval(scheduler_, registration_);
  registration_->registerResult = std::unexpected(Error("no polkit authentication agent"));
  approval.grant();
  scheduler_.runPending();
  ASSERT_EQ(approval.error(), "no polkit authentication agent");
  approval.setWatching(true);
  registration_->current = HelperServiceStatus::enabled;
  scheduler_.advance(1500ms);
  EXPECT_TRUE(approval.enabled());
  EXPECT_TRUE(approval.error().isEmpty());

  approval.grant();  // fails, yet the helper is active
  scheduler_.runPending();
  EXPECT_TRUE(approval.error().isEmpty());
}

TEST_F(HelperApprovalTest, AThrowingRegistrationShowsItsText) {
  HelperApproval approval(scheduler_, std::make_shared<ThrowingRegistration>());
  approval.grant();
  scheduler_.runPending();
  EXPECT_FALSE(approval.busy());
  EXPECT_EQ(approval.error(), "the service manager went away");
}

}  // namespace
}  // namespace tessal::app

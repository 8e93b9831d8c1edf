/*
 * Tests the set-up wizard's step model: the raw-value round trip of SetupStep, how advance picks
 * the next step, that done is final, that machine facts are read once, and the bold markup used in
 * notices. Each SetupModel sits over an AppStateFixture's state and a FakeHelperRegistration. The
 * tests set the gates first and then call advance: the helper status on the fake, plus sign-in,
 * enrollment and the pinned key on the state. The markup rows check that HTML is escaped before
 * paired double asterisks become <b>.
 */
#include "Onboarding/setup_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Onboarding/notice_markup.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/fake_helper_registration.h"

namespace tessal::app {
namespace {

using S = SetupStep;

// Each listed step maps back to itself through its int value, and the last one is done at 5. The
// values -1 and 6, one on each side of the range, give no step.
TEST(SetupStepTest, RawValuesZeroToFiveOnly) {
  for (S step : allSetupSteps) EXPECT_EQ(setupStepFromRaw(static_cast<int>(step)), step);
  EXPECT_EQ(static_cast<int>(allSetupSteps.back()), 5);
  EXPECT_EQ(setupStepFromRaw(-1), std::nullopt);
  EXPECT_EQ(setupStepFromRaw(6), std::nullopt);
}

// advance moves to the first later step whose gate fails and never tests
// the gate of the step on screen.
TEST(SetupModelTest, AdvanceTable) {
  // Each row walks `path`, then sets four gates, and `want` is where one more advance lands. The
  // table shows which gate belongs to which step: an enabled helper passes permissions, signedIn
  // passes login, enrolled passes registration and pinned passes trustKey.
  struct Row {
    const char* name;
    std::vector<S> path;  // steps advanced through before the call
    HelperServiceStatus helper;
    bool signedIn, enrolled, pinned;
    S want;
  } rows[] = {
      {"all set: straight to done", {}, HelperServiceStatus::enabled, true, true, true, S::done},
      {"nothing set: permissions", {}, HelperServiceStatus::notRegistered, false, false, false, S::permissions},
      {"approval required stays on permissions", {}, HelperServiceStatus::requiresApproval, true, true, true,
       S::permissions},
      {"not found fails the helper gate", {}, HelperServiceStatus::notFound, true, true, true, S::permissions},
      {"helper and sign-in done: register", {}, HelperServiceStatus::enabled, true, false, false, S::registration},
      {"helper done, signed out: login", {}, HelperServiceStatus::enabled, false, true, true, S::login},
      {"enrolled without a key: trust", {}, HelperServiceStatus::enabled, true, true, false, S::trustKey},
      // The step on screen's own gate is not tested.
      {"from permissions the helper is not asked", {S::permissions}, HelperServiceStatus::notRegistered, true, true,
       true, S::done},
      {"from register only the key counts", {S::permissions, S::login, S::registration},
       HelperServiceStatus::notRegistered, false, false, false, S::trustKey},
      {"from trust always done", {S::permissions, S::login, S::registration, S::trustKey},
       HelperServiceStatus::notRegistered, false, false, false, S::done},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::AppStateFixture f;
    auto& app = f.make();
    testing::FakeHelperRegistration helper;
    SetupModel model(app, helper, f.defaults, f.facts);
    // A new model starts on the system check whatever the gates say, so the first advance always
    // leaves it.
    ASSERT_EQ(model.step(), S::systemCheck);
    // Walk to the starting step with every gate failing, one step at a time.
    helper.current = HelperServiceStatus::notRegistered;
    // Before each advance, the gate of the step before the target is made to pass while the
    // target's own gate still fails. That way each advance stops exactly on the listed step, and
    // the assert catches any overshoot.
    for (S step : row.path) {
      if (step == S::login) helper.current = HelperServiceStatus::enabled;
      if (step == S::registration) app.setStatus(AuthStatus::signedIn);
      if (step == S::trustKey) app.setEnrollment(MacEnrollment{"dev-1", "host", "", "", "", "", 0});
      model.advance();
      ASSERT_EQ(model.step(), step);
    }
    // The row's gate values are applied only after the walk, so they alone decide the final
    // advance.
    helper.current = row.helper;
    app.setStatus(row.signedIn ? AuthStatus::signedIn : AuthStatus::signedOut);
    app.setEnrollment(row.enrolled ? std::optional(MacEnrollment{"dev-1", "host", "", "", "", "", 0}) : std::nullopt);
    app.setUserKeyPinned(row.pinned);

    // The spy is created after the walk, so it counts only the final advance.
    QSignalSpy moved(&model, &SetupModel::stepChanged);
    model.advance();
    EXPECT_EQ(model.step(), row.want);
    // The Qt "step" property exposes the same step as its raw int.
    EXPECT_EQ(model.property("step").toInt(), static_cast<int>(row.want));
    EXPECT_EQ(moved.count(), 1);  // a jump over several steps is one change
  }
}

// Once the model is on done, a gate that fails again (here signing out) neither moves it back nor
// emits stepChanged.
TEST(SetupModelTest, DoneIsFinal) {
  testing::AppStateFixture f;
  auto& app = f.make();
  testing::FakeHelperRegistration helper;
  helper.current = HelperServiceStatus::enabled;
  app.setStatus(AuthStatus::signedIn);
  app.setEnrollment(MacEnrollment{"dev-1", "host", "", "", "", "", 0});
  app.setUserKeyPinned(true);
  SetupModel model(app, helper, f.defaults, f.facts);
  model.advance();
  ASSERT_EQ(model.step(), S::done);
  app.setStatus(AuthStatus::signedOut);
  QSignalSpy moved(&model, &SetupModel::stepChanged);
  model.advance();
  EXPECT_EQ(model.step(), S::done);
  EXPECT_EQ(moved.count(), 0);
}

// The facts are gathered once, when the model is made; this machine's own.
TEST(SetupModelTest, InfoIsThisMachinesGatheredOnce) {
  testing::AppStateFixture f;
  auto& app = f.make();
  testing::FakeHelperRegistration helper;
  int reads = 0;
  // These are the system's own fact sources, with only the machine reader wrapped to count its
  // calls.
  auto facts = MacFactSources::system();
  auto machine = facts.machine;
  facts.machine = [&] {
    ++reads;
    return machine();
  };
  SetupModel model(app, helper, f.defaults, facts);
  // MacInfo::current() reads the same host, so the model's info must match it field by field.
  const MacInfo own = MacInfo::current();
  EXPECT_EQ(model.info().architecture, own.architecture);
  EXPECT_EQ(model.info().osName, own.osName);
  EXPECT_EQ(model.info().physicalMemoryGB, own.physicalMemoryGB);
  // advance, infoValue and the system check's rows all run after construction, and none of them
  // may read the machine again, so reads must stay at 1.
  model.advance();
  (void)model.infoValue();
  (void)model.systemCheck()->rows();
  EXPECT_EQ(reads, 1);
  // The QML-facing "info" property gives the same facts as a map keyed by field name.
  EXPECT_EQ(model.property("info").toMap().value("osName").toString().toStdString(), own.osName);
}

// Fixed texts render their "**x**" bold; nothing else of the text becomes markup.
TEST(NoticeMarkupTest, EscapesThenBoldsDoubleAsterisks) {
  // Each row pairs an input with the exact rich text expected. HTML and quotes in the input are
  // escaped first, so a bold pair around tags wraps the escaped tags. A lone ** or an empty ****
  // pair stays as typed.
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"**This is normal — please allow it.** If you miss",
       "<b>This is normal — please allow it.</b> If you miss"},
      {"turn **Tessal** on, **then** come back", "turn <b>Tessal</b> on, <b>then</b> come back"},
      {"server said <b>no</b> & \"quit\"", "server said &lt;b&gt;no&lt;/b&gt; &amp; &quot;quit&quot;"},
      {"**<i>x</i>**", "<b>&lt;i&gt;x&lt;/i&gt;</b>"},
      {"a ** alone", "a ** alone"},
      {"nothing between ****", "nothing between ****"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(boldMarkup(QString::fromUtf8(row.text)).toStdString(), row.want);
  }
  // The same function is reached through the model by name via the meta-object, as QML calls it.
  // If it stops being invokable under that name, the ASSERT_TRUE fails.
  testing::AppStateFixture f;
  testing::FakeHelperRegistration helper;
  SetupModel model(f.make(), helper, f.defaults, f.facts);
  QString shown;
  ASSERT_TRUE(QMetaObject::invokeMethod(&model, "boldMarkup", Q_RETURN_ARG(QString, shown),
                                        Q_ARG(QString, QStringLiteral("**x** <b>"))));
  EXPECT_EQ(shown, QStringLiteral("<b>x</b> &lt;b&gt;"));
}

}  // namespace
}  // namespace tessal::app

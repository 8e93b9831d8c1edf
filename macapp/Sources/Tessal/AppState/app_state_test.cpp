/*
 * Tests AppState as built by AppStateFixture: loading a stored enrollment, the debug device
 * switch, UI modes from the defaults, how agent and VM reports set the run state, the keep-awake
 * hold, and the text ids of removal requests and run states. Each test makes a fresh state, feeds
 * it reports from the fake managers and reads the published values back.
 */
#include "AppState/app_state.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <fstream>

#include "tests/support/app/app_state_fixture.h"

namespace tessal::app {
namespace {

using testing::AppStateFixture;

MacEnrollment storedEnrollment() {
  // Fixed values, so EXPECT_EQ can compare the loaded enrollment with a fresh copy.
  return {"dev-1", "host", std::string(44, 'A'), "10.137.0.7", "server-key", "wg.cloud.localhost", 51820};
}

TEST(AppStateTest, StoredEnrolmentMakesADeviceBeforeAnyRequest) {
  AppStateFixture f;
  EnrollmentStore(f.places.places(), f.secrets).save(storedEnrollment());
  auto& state = f.make();
  f.scheduler.runPending();  // the keep-awake's grant
  EXPECT_EQ(state.enrollment(), storedEnrollment());
  // A stored enrollment alone makes the state act as a device before any cloud request, while the
  // sign-in status stays unknown.
  EXPECT_TRUE(state.actAsDevice());
  EXPECT_EQ(state.status(), AuthStatus::unknown);
  EXPECT_EQ(f.inhibitor->holds().size(), 1u);  // keep-awake while hosting
  // Acting as a device does not by itself call the agent or VM.
  EXPECT_TRUE(f.agent->calls.empty());
  EXPECT_TRUE(f.vm->calls.empty());

  // A corrupt file is no enrolment, and stays as it is.
  auto file = f.places.places().appFolder() / EnrollmentStore::kFileName;
  // Truncated JSON: the file can no longer be parsed.
  std::ofstream(file, std::ios::trunc) << "{\"deviceId\":";
  // A new state built from the same places must read the corrupt file as no enrollment and leave
  // the file in place.
  auto& again = f.make();
  EXPECT_EQ(again.enrollment(), std::nullopt);
  EXPECT_FALSE(again.actAsDevice());
  EXPECT_TRUE(f.inhibitor->holds().empty());
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(AppStateTest, DebugDeviceModeOnlyForExactlyOne) {
  struct Row {
    std::optional<std::string> value;
    bool device;
  } rows[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {"yes", false}, {" 1", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    AppStateFixture f;
    // The lookup answers only for the debug variable, so no other environment value can affect the
    // result.
    auto& state = f.make(AppConfig::shared(), [&](const char* name) {
      return std::string(name) == "TESSAL_DEBUG_DEVICE_MODE" ? row.value : std::nullopt;
    });
    EXPECT_EQ(state.actAsDevice(), row.device);
  }
}

TEST(AppStateTest, UiModesComeFromTheDefaultsAndAreWrittenBack) {
  AppStateFixture f;
  ASSERT_TRUE(f.defaults.set(AppState::kAccountUiModeKey, std::string("advanced")));
  // Names are matched case-sensitively, so "Easy" reads as no override.
  ASSERT_TRUE(f.defaults.set(AppState::kUiModeOverrideKey, std::string("Easy")));
  auto& state = f.make();
  EXPECT_EQ(state.accountUiMode(), UiMode::advanced);
  EXPECT_EQ(state.uiModeOverride(), std::nullopt);

  state.setUiModeOverride(UiMode::easy);
  // Written in lower case, as rawValue spells it.
  EXPECT_EQ(f.defaults.text(AppState::kUiModeOverrideKey), "easy");
  state.setUiModeOverride(std::nullopt);
  // Clearing removes the key, so a state made afterwards also reads no override.
  EXPECT_EQ(f.defaults.value(AppState::kUiModeOverrideKey), std::nullopt);
  EXPECT_EQ(f.make().uiModeOverride(), std::nullopt);
}

TEST(AppStateTest, AgentStatesDriveTheRunState) {
  AppStateFixture f;
  auto& state = f.make();
  QSignalSpy runChanges(&state, &AppState::runStateChanged);
  QSignalSpy changes(&state, &AppState::changed);

  f.agent->report({AgentManager::State::running});
  EXPECT_EQ(state.runState(), RunState::serving);
  f.agent->report({AgentManager::State::stopped});
  EXPECT_EQ(state.runState(), RunState::idle);

  // Paused wins over a stopped agent: a stop report while paused leaves the state paused.
  state.setRunState(RunState::paused);
  f.agent->report({AgentManager::State::stopped});
  EXPECT_EQ(state.runState(), RunState::paused);

  f.agent->report({AgentManager::State::failed, "Agent beendet (Code 3)"});
  EXPECT_EQ(state.runState(), RunState::error);
  f.agent->report({AgentManager::State::running});
  EXPECT_EQ(state.runState(), RunState::serving);
  EXPECT_EQ(state.agentError(), "Agent beendet (Code 3)");  // a later run keeps it

  EXPECT_EQ(runChanges.count(), 5);  // serving, idle, paused, error, serving
  int before = changes.count();
  state.setRunState(RunState::serving);  // unchanged: nothing published
  EXPECT_EQ(changes.count(), before);
}

TEST(AppStateTest, OrphanConflictClearsWhenTheVMStartsOrRuns) {
  AppStateFixture f;
  auto& state = f.make();
  for (auto kind : {VMManager::State::starting, VMManager::State::running}) {
    // Each pass sets the conflict again, so both starting and running are checked for clearing it.
    f.vm->reportOrphan();
    EXPECT_TRUE(state.vmOrphanConflict());
    f.vm->report({kind});
    EXPECT_FALSE(state.vmOrphanConflict());
  }
  f.vm->report({VMManager::State::failed, "no kernel"});
  // A failed VM state keeps its message.
  EXPECT_EQ(state.vmState(), (VMManager::State{VMManager::State::failed, "no kernel"}));
}

TEST(AppStateTest, KeepAwakeOnlyWhileADeviceThatIsNotPaused) {
  AppStateFixture f;
  auto& state = f.make();
  struct Step {
    bool device;
    RunState run;
    bool held;
  } steps[] = {{false, RunState::serving, false}, {true, RunState::serving, true}, {true, RunState::paused, false},
               {true, RunState::error, true},     {false, RunState::idle, false}};
  // The hold is taken only for a device that is not paused: error still holds it, and a non-device
  // never does.
  for (const auto& step : steps) {
    state.setActAsDevice(step.device);
    state.setRunState(step.run);
    // The hold changes on a later scheduler turn, so pending work runs before the count is read.
    f.scheduler.runPending();
    EXPECT_EQ(f.inhibitor->holds().size(), step.held ? 1u : 0u) << step.device << " " << rawValue(step.run);
  }
}

TEST(AppStateTest, RemovalRequestIdentity) {
  EXPECT_EQ((RemovalRequest{AccountRemoval::Mode::leaveAccount, true}).id(), "leaveAccount-true");
  EXPECT_EQ((RemovalRequest{AccountRemoval::Mode::clearLeftovers, false}).id(), "clearLeftovers-false");
  // Names are case-sensitive: "Paused" matches no state.
  EXPECT_EQ(runStateNamed("Paused"), std::nullopt);
}

}  // namespace
}  // namespace tessal::app

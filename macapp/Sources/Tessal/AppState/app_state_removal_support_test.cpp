/*
 * Tests the state's support for account removal: the removal error texts, the cloud's view of this
 * computer, deleting its device, and resuming an enrolment after leftover data is cleared. Each
 * test restores a state against the fake cloud, with a removal marker written so hosting stays
 * off, and drives one coroutine to its end with finish. Cloud answers are scripted with reply, and
 * requestsTo or recorded counts and inspects what was sent, so a test can prove that no request
 * was made.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "AppState/app_state.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/enrolled_device.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using ServerStatus = AppState::RemovalServerStatus;

// The key that recorded uses to list the DELETE requests the fake cloud received, each with its
// headers.
constexpr const char* kDelete = "DELETE /devices/device-0";

// A signed-in computer, enrolled as the fake cloud's "device-0" or not, with
// hosting kept from starting (a removal is under way).
class AppStateRemovalSupportTest : public testing::CloudAppStateTest {
 protected:
  // The removal marker keeps the hosting poll from starting, so its list requests never mix with
  // the counts checked here; settling until the status leaves unknown waits for the restore to
  // finish.
  AppState& start(bool isEnrolled, bool signedIn = true) {
    if (signedIn) storeSession(3600s);
    if (isEnrolled) EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
    RemovalMarker::write(f_.places.places(), AccountRemoval::Mode::leaveAccount);
    auto& state = f_.make(config_);
    state.restore();
    settle([&] { return state.status() != AuthStatus::unknown; });
    return state;
  }

  // The wrapping coroutine moves the awaited value into out, and settle runs the loop until it is
  // set, so a task of any result type can be read synchronously.
  template <class T>
  T finish(Task<T> task) {
    std::optional<T> out;
    auto collect = [](Task<T> t, std::optional<T>& result) -> Task<void> { result.emplace(co_await t); };
    collect(std::move(task), out);
    settle([&] { return out.has_value(); });
    return std::move(*out);
  }
};

TEST_F(AppStateRemovalSupportTest, ErrorTexts) {
  using Kind = AppState::RemovalError::Kind;
  // The name containing %1 shows that arg fills only the template's own %1: the joined names are
  // inserted once and not substituted again.
  AppState::RemovalError remains{Kind::dataRemains, {"Tessal data", "the agent's %1 log"}};
  EXPECT_EQ(remains.description().toStdString(),
            "These could not be deleted: Tessal data, the agent's %1 log. Quit anything that uses them and try "
            "again.");
  AppState::RemovalError offline{Kind::offline, {}};
  EXPECT_EQ(offline.description().toStdString(), "Tessal is not reachable. Check the connection and try again.");
  // The user as the engine's check found it, not looked up at each read.
  AppState::RemovalError refused{
      Kind::engineUnusable, {}, EngineAccess::noPermission,
      EngineUser{"CORP\\jdoe", false, false, EngineSocket{"/var/run/docker.sock", "root", "docker", 0660}}};
  // The expected text is engineAdvice's cause, the fixed sentence and its remedy, joined by single
  // spaces; the command is returned separately by command().
  EXPECT_EQ(refused.description().toStdString(),
            "You may not use Docker: CORP\\jdoe is not in group docker. The apps' containers and volumes stay until "
            "Tessal can use Docker, and so do the hosting data folders on this computer. Group docker gives root's "
            "power over this computer. To allow that, an administrator runs this as root, and then you log in again "
            "(if Docker still refuses, restart the computer):");
  EXPECT_EQ(refused.command().toStdString(), "usermod -aG docker -- 'CORP\\jdoe'");
}

TEST_F(AppStateRemovalSupportTest, NotEnrolledIsGoneWithoutAnyRequest) {
  auto& state = start(false);
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::gone);
  // Without an enrollment the deletion returns an empty success at once.
  EXPECT_TRUE(finish(state.removalDeleteDeviceOnServer()).has_value());
  // Both finished: a request either made would be recorded.
  EXPECT_EQ(requestsTo(kDevices), 0u);
}

TEST_F(AppStateRemovalSupportTest, TheServersViewOfThisComputer) {
  auto& state = start(true);
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::registered);
  // A list that holds only device-1 means gone; a 500 leaves the status unknown, not gone.
  reply("GET", "/devices", 200, R"([{"id":"device-1"}])");
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::gone);
  reply("GET", "/devices", 500, "{}");
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::unknown);
}

// A removal found at start asks at once, while the stored session is still
// being read: the answer waits for it instead of taking "no session" for offline.
TEST_F(AppStateRemovalSupportTest, TheStatusAskedDuringTheRestoreWaitsForTheStoredSession) {
  storeSession(3600s);
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  auto& state = f_.make(config_);
  state.restore();
  // The status is still unknown, so the stored session is not yet read; removalServerStatus awaits
  // sessionRestore_ before it asks.
  ASSERT_EQ(state.status(), AuthStatus::unknown);
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::registered);
}

TEST_F(AppStateRemovalSupportTest, DeletingRemovesTheDeviceFromTheAccount) {
  auto& state = start(true);
  EXPECT_TRUE(finish(state.removalDeleteDeviceOnServer()).has_value());
  ASSERT_EQ(recorded(kDelete).size(), 1u);
  // The stored session lasts an hour, so refreshIfNeeded leaves it as is and its stored access
  // token is sent.
  EXPECT_EQ(recorded(kDelete)[0]["headers"]["authorization"], "Bearer old-access");
  EXPECT_EQ(finish(state.removalServerStatus()), ServerStatus::gone);
}

// A failed DELETE: a device already gone counts as deleted; otherwise the
// DELETE's own error is the answer, not the list's.
TEST_F(AppStateRemovalSupportTest, AFailedDeleteAsksTheListAndKeepsItsOwnError) {
  struct Row {
    const char* what;
    int listStatus;
    const char* list;
    std::optional<std::string> error;
  };
  auto& state = start(true);
  // An empty list turns the failed DELETE into success; if the device is still listed, or the list
  // itself fails, the DELETE's own "boom" is returned.
  for (Row row : {Row{"gone", 200, "[]", std::nullopt}, Row{"still listed", 200, R"([{"id":"device-0"}])", "boom"},
                  Row{"list fails", 500, R"({"message":"list down"})", "boom"}}) {
    SCOPED_TRACE(row.what);
    reply("DELETE", "/devices/device-0", 500, R"({"message":"boom"})");
    reply("GET", "/devices", row.listStatus, row.list);
    size_t listed = requestsTo(kDevices);
    auto deleted = finish(state.removalDeleteDeviceOnServer());
    EXPECT_EQ(requestsTo(kDevices), listed + 1);
    if (row.error) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().description().toStdString(), *row.error);
    } else {
      EXPECT_TRUE(deleted.has_value());
    }
  }
}

TEST_F(AppStateRemovalSupportTest, LeftoverCleanupOnASignedOutAppOnlyForgetsTheBlock) {
  // Signed out, leftoverCleanupFinished clears the flag and the fingerprint but returns before
  // enrollMac, so no enrolment starts.
  auto& state = start(false, false);
  ASSERT_EQ(state.status(), AuthStatus::signedOut);
  state.setLeftoverDataBlocksSetup(true);
  state.pendingSetupFingerprint = "SHA256:abc";
  state.leftoverCleanupFinished();
  EXPECT_FALSE(state.leftoverDataBlocksSetup());
  EXPECT_FALSE(state.pendingSetupFingerprint);
  EXPECT_FALSE(state.enrolling());
}

TEST_F(AppStateRemovalSupportTest, LeftoverCleanupResumesTheBlockedEnrolment) {
  auto& state = start(false);
  state.setLeftoverDataBlocksSetup(true);
  state.pendingSetupFingerprint = "SHA256:abc";
  state.leftoverCleanupFinished();
  EXPECT_FALSE(state.leftoverDataBlocksSetup());
  EXPECT_FALSE(state.pendingSetupFingerprint);
  // Signed in and not enrolled, the cleanup calls enrollMac, which sends one POST to /devices.
  settle([&] { return requestsTo("POST /devices") == 1; });
}

}  // namespace
}  // namespace tessal::app

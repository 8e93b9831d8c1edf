/*
 * Tests the enrolment of a signed-in Mac as a device against a scripted cloud. The fixture
 * restores a stored session and waits until it is signed in. It then drives `enrollMac` and checks
 * three things: the requests the cloud recorded, what `AppState` reports, and what a fresh
 * `EnrollmentStore` loads back. Failure cases queue one reply per route, so a later step can fail
 * after earlier ones succeed. Other tests cover leftover data holding enrolment back, the model
 * report, pinning the account's SSH key, forgetting an enrolment and a failing device list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Stack/user_key_pinner.h"
#include "AppState/app_state.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/enrolled_device.h"
#include "tests/support/app/ssh_key.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AppStateEnrollmentTest : public testing::CloudAppStateTest {
 protected:
  void SetUp() override {
    CloudAppStateTest::SetUp();
    // System facts are read under a temporary root, so a test controls the model by writing files
    // there. The host name is fixed to "desk", which the device-creation request sends as the
    // device's name.
    f_.facts.root = facts_.path();
    f_.facts.hostName = [] { return std::optional<std::string>("desk"); };
  }

  void setModel(const std::string& model) {
    // The directories come first because an ofstream does not create them; without them the write
    // fails quietly and no model is found.
    fs::create_directories(facts_.path() / "sys/class/dmi/id");
    std::ofstream(facts_.path() / "sys/class/dmi/id/product_name") << model << "\n";
  }

  AppState& signedIn() {
    // `restore` finishes asynchronously, so the status is polled through `settle` instead of being
    // read right after the call.
    storeSession(3600s);
    auto& state = f_.make(config_);
    state.restore();
    settle([&] { return state.status() == AuthStatus::signedIn; });
    return state;
  }

  void enrol(AppState& state, std::optional<std::string> fingerprint = std::nullopt) {
    auto enrolment = state.enrollMac(std::move(fingerprint));
    // Only completion is awaited; tests read the outcome through the state's accessors, not from
    // the task.
    settle([&] { return enrolment.done(); });
  }

  // One scripted answer for the next request to a route.
  void replyOnce(const std::string& method, const std::string& path, int status, const std::string& body) {
    // The queue entry is used up by the next matching request, so each row of a table test scripts
    // its own replies without leaking into the next row.
    cloud_->call("POST", "/rest-queue",
                 {{"method", method}, {"path", path}, {"replies", {{{"status", status}, {"body", body}}}}});
  }

  // A separate store over the same places and secrets shows what was persisted, not what the state
  // holds in memory.
  std::optional<MacEnrollment> stored() { return EnrollmentStore(f_.places.places(), f_.secrets).load(); }

  testsupport::TempDir facts_;
};

TEST_F(AppStateEnrollmentTest, EnrolsWithItsOwnKeyAndSavesItWhole) {
  testsupport::TempDir keys;
  // The key is made by the test, so its line and fingerprint are known to compare against what the
  // app pins.
  auto key = testing::makeSshKey(keys.path(), "ed25519");
  replyAccountKey(key.line);
  auto& state = signedIn();
  enrol(state);

  ASSERT_TRUE(state.enrollment()) << state.enrollError().value_or("");
  const std::string id = state.enrollment()->deviceId;
  // A subsequence check lets other requests come in between, while these four must keep this
  // order.
  EXPECT_TRUE(testing::isSubsequence({"POST /devices", "POST /devices/" + id + "/install-token",
                             "POST /wireguard/devices/" + id + "/register", "GET /devices"},
                            requests()))
      << ::testing::PrintToString(requests());
  auto created = recorded("POST /devices");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["headers"]["x-tessal-client"], "macapp");
  EXPECT_EQ(nlohmann::json::parse(created[0]["body"].get<std::string>())["name"], "desk");

  auto registered = recorded("POST /wireguard/devices/" + id + "/register");
  ASSERT_EQ(registered.size(), 1u);
  // Registration is authorised with the install token fetched in the step before, not with the
  // session's access token.
  EXPECT_EQ(registered[0]["headers"]["authorization"], "Bearer install-" + id);
  auto sentKey = nlohmann::json::parse(registered[0]["body"].get<std::string>())["publicKey"].get<std::string>();
  auto saved = stored();
  ASSERT_TRUE(saved);
  // The saved record must match the in-memory one field for field, private key included.
  EXPECT_EQ(*saved, *state.enrollment());
  EXPECT_EQ(saved->wgAddress, "10.137.0.2");
  EXPECT_EQ(saved->serverPort, 51820);
  // WireGuard's own tool derives the public key sent from the private key kept.
  auto derived = testsupport::runProgram({"sh", "-c", "printf '%s' \"$KEY\" | wg pubkey"}, keys.path(),
                                         {{"KEY", saved->wgPrivateKey}});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, sentKey + "\n");

  EXPECT_TRUE(state.actAsDevice());
  EXPECT_FALSE(state.enrolling());
  EXPECT_EQ(f_.vm->calls, std::vector<std::string>{"start"});
  // No fingerprint came with it: the key waits for the user.
  ASSERT_TRUE(state.pendingUserKeyPin());
  EXPECT_EQ(state.pendingUserKeyPin()->fingerprint, key.fingerprint);
  EXPECT_FALSE(state.userKeyPinned());
}

TEST_F(AppStateEnrollmentTest, AFailedStepSavesNothing) {
  // Rows show the hint is added only to 403 messages containing "limit" in any letter case; "Not
  // on this plan" gets none.
  const std::string hint = " Or remove a device you no longer use in the dashboard, then try again.";
  const std::string created = R"({"id":"dev-x"})";
  struct Row {
    const char* name;
    bool createsDevice;  // the device is made first, so a later step fails
    std::string method, path;
    int status;
    std::string body;
    std::string want;
  } rows[] = {
      {"device limit", false, "POST", "/devices", 403, R"({"message":"Device limit reached"})",
       "Device limit reached" + hint},
      {"limit in other letters", false, "POST", "/devices", 403, R"({"message":"Your LIMIT is 3"})",
       "Your LIMIT is 3" + hint},
      {"forbidden for another reason", false, "POST", "/devices", 403, R"({"message":"Not on this plan"})",
       "Not on this plan"},
      {"creation 401", false, "POST", "/devices", 401, "", "Your session expired — please sign in again."},
      {"creation garbage", false, "POST", "/devices", 201, "<html>", "Couldn't read the server response."},
      {"install token 500", true, "POST", "/devices/dev-x/install-token", 500, "", "Server error (HTTP 500)."},
      {"install token 401", true, "POST", "/devices/dev-x/install-token", 401, "",
       "Your session expired — please sign in again."},
      {"registration 401", true, "POST", "/wireguard/devices/dev-x/register", 401, "",
       "Your session expired — please sign in again."},
      {"registration garbage", true, "POST", "/wireguard/devices/dev-x/register", 200, R"({"ip":1})",
       "Couldn't read the server response."},
  };
  // One signed-in state serves every row, so each row also proves that nothing from the row before
  // lingers.
  auto& state = signedIn();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows that fail after creation need a device with a known id, so the later paths name
    // "dev-x".
    if (row.createsDevice) replyOnce("POST", "/devices", 201, created);
    // A registration failure is only reached if the install-token step succeeds first.
    if (row.path.ends_with("/register")) replyOnce("POST", "/devices/dev-x/install-token", 200, R"({"token":"t"})");
    replyOnce(row.method, row.path, row.status, row.body);
    enrol(state);
    EXPECT_EQ(state.enrollError(), row.want);
    EXPECT_FALSE(state.enrolling());
    EXPECT_EQ(state.enrollment(), std::nullopt);
    EXPECT_FALSE(state.actAsDevice());
    EXPECT_EQ(stored(), std::nullopt);
    // The outer result says the keychain read worked; the empty inner value says no private key
    // was left behind.
    auto key = f_.secrets.get(EnrollmentStore::kService, EnrollmentStore::kKeyAccount);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, std::nullopt);
  }
}

TEST_F(AppStateEnrollmentTest, ASecondEnrolmentWhileOneRunsMakesNoSecondDevice) {
  auto& state = signedIn();
  // The second call starts while the first is still running; only one device-creation request may
  // reach the cloud.
  auto first = state.enrollMac(std::nullopt);
  auto second = state.enrollMac(std::nullopt);
  settle([&] { return first.done() && second.done(); });
  EXPECT_EQ(requestsTo("POST /devices"), 1u);
  ASSERT_TRUE(state.enrollment());
  EXPECT_EQ(stored(), state.enrollment());
}

// A sign-in met the data of an earlier set-up, the user chose "Not now" and
// the app started again: the restored session finds the data, and no device
// is made, whatever the flag says, until the data is gone. Its removal
// resumes the enrolment.
TEST_F(AppStateEnrollmentTest, LeftoverDataFoundAtRestoreHoldsTheEnrolmentUntilItIsCleared) {
  // A disk image in the app folder, with no saved enrolment, counts as data from an earlier
  // set-up.
  const fs::path disk = f_.places.places().appFolder() / "docker-data.img";
  fs::create_directories(disk.parent_path());
  std::ofstream(disk) << "disk";
  auto& state = signedIn();
  EXPECT_TRUE(state.leftoverDataBlocksSetup());

  // Even with the flag cleared by hand, enrolling finds the disk, makes no device and sets the
  // flag again.
  for (bool flagCleared : {false, true}) {
    SCOPED_TRACE(flagCleared ? "the flag cleared by hand" : "as restored");
    if (flagCleared) state.setLeftoverDataBlocksSetup(false);
    enrol(state);
    EXPECT_EQ(requestsTo("POST /devices"), 0u);
    EXPECT_FALSE(state.enrollment());
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(state.enrolling());
    EXPECT_FALSE(state.enrollError());
    EXPECT_TRUE(state.leftoverDataBlocksSetup());
  }

  fs::remove(disk);  // as the removal does
  state.leftoverCleanupFinished();
  // Waiting for either outcome lets a failure end the wait, and its message shows in the assertion
  // below.
  settle([&] { return state.enrollment().has_value() || state.enrollError().has_value(); });
  EXPECT_EQ(requestsTo("POST /devices"), 1u);
  EXPECT_TRUE(state.enrollment()) << state.enrollError().value_or("");
  EXPECT_FALSE(state.leftoverDataBlocksSetup());
}

// An enrolled computer's data is its own: a restore over it blocks nothing.
TEST_F(AppStateEnrollmentTest, AnEnrolledComputersOwnDataBlocksNothingAtRestore) {
  // The enrolment is saved before the restore, so the disk image counts as this computer's own.
  EnrollmentStore(f_.places.places(), f_.secrets).save(testing::enrolledAsDevice0());
  const fs::path disk = f_.places.places().appFolder() / "docker-data.img";
  fs::create_directories(disk.parent_path());
  std::ofstream(disk) << "disk";
  auto& state = signedIn();
  ASSERT_TRUE(state.enrollment());
  EXPECT_FALSE(state.leftoverDataBlocksSetup());
}

TEST_F(AppStateEnrollmentTest, TheModelIsReportedOncePerDevice) {
  setModel("ThinkPad X1");
  auto& state = signedIn();
  enrol(state);
  ASSERT_TRUE(state.enrollment());
  const std::string first = state.enrollment()->deviceId;
  // The scheduler's advance triggers another session round. The real wait lets cloud answers
  // arrive, and `runPending` runs what they queued. The report count must still be one.
  f_.scheduler.advance(240s);  // a session round asks again
  QTest::qWait(200);
  f_.scheduler.runPending();
  auto reports = recorded("PUT /devices/" + first);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0]["body"].get<std::string>())["model"], "ThinkPad X1");

  // Forgetting and enrolling again yields a new device id, and that id gets its own single report.
  state.forgetEnrollmentKeepingData();
  enrol(state);
  ASSERT_TRUE(state.enrollment());
  EXPECT_NE(state.enrollment()->deviceId, first);
  EXPECT_EQ(recorded("PUT /devices/" + state.enrollment()->deviceId).size(), 1u);
}

TEST_F(AppStateEnrollmentTest, WithoutAModelNothingIsReported) {
  // No model file was written, so the facts show no model and no PUT is sent.
  auto& state = signedIn();
  enrol(state);
  ASSERT_TRUE(state.enrollment());
  EXPECT_TRUE(recorded("PUT /devices/" + state.enrollment()->deviceId).empty());
}

TEST_F(AppStateEnrollmentTest, KeysThatCannotBeTrustedSayWhy) {
  testsupport::TempDir keys;
  auto rsa = testing::makeSshKey(keys.path(), "rsa");
  // Only the first line of the generated key is used as the account's public key.
  std::string rsaLine = rsa.line.substr(0, rsa.line.find('\n'));
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } rows[] = {
      {"no key", 200, R"({"public_key":""})",
       "Kein Verwalter-Schlüssel im Account. Lege ihn im Web-Dashboard an (Onboarding → SSH-Schlüssel) und "
       "versuche es erneut."},
      {"rsa key", 200, nlohmann::json{{"public_key", rsaLine}}.dump(),
       "Der Account-Schlüssel ist kein ed25519-Schlüssel."},
      {"cloud error", 500, "", "Couldn't fetch the key."},
  };
  auto& state = signedIn();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    replyOnce("GET", "/ssh-keys/default/public", row.status, row.body);
    // Each row leaves the pin request with an error and no pending key.
    auto request = state.requestPinUserKey();
    settle([&] { return request.done(); });
    EXPECT_EQ(state.pinError(), row.want);
    EXPECT_EQ(state.pendingUserKeyPin(), std::nullopt);
  }
}

TEST_F(AppStateEnrollmentTest, ForgettingKeepsTheSessionAndTheData) {
  testsupport::TempDir keys;
  replyAccountKey(testing::makeSshKey(keys.path(), "ed25519").line);
  auto& state = signedIn();
  enrol(state);
  // The key is pinned first, so the test can show that forgetting removes the pin too.
  auto confirm = state.confirmPinUserKey();
  settle([&] { return confirm.done(); });
  ASSERT_TRUE(state.userKeyPinned());
  fs::path disk = f_.places.places().appFolder() / "docker-data.img";
  std::ofstream(disk) << "disk";
  // A failed agent sets an agent error, which forgetting must clear.
  f_.agent->report({AgentManager::State::failed, "Agent beendet (Code 1)"});
  ASSERT_TRUE(state.agentError());
  // The recorded calls are cleared, so only those made by forgetting are compared.
  f_.agent->calls.clear();
  f_.vm->calls.clear();

  state.forgetEnrollmentKeepingData();
  EXPECT_EQ(state.agentError(), std::nullopt);
  EXPECT_EQ(f_.agent->calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(f_.vm->calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(state.enrollment(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(state.actAsDevice());
  EXPECT_FALSE(state.userKeyPinned());
  EXPECT_FALSE(UserKeyPinner::hasPinnedKey(f_.places.places()));
  // The disk image is kept, unlike the enrolment, the pin and the saved record.
  EXPECT_TRUE(fs::exists(disk));
  EXPECT_EQ(state.status(), AuthStatus::signedIn);
  EXPECT_TRUE(state.session());
}

TEST_F(AppStateEnrollmentTest, ADeviceListThatFailsKeepsTheOldListAndSaysWhy) {
  auto& state = signedIn();
  enrol(state);  // loads the list with this device
  const auto listed = state.devices();
  ASSERT_FALSE(listed.empty());
  // Only the next list request fails; the enrolment's own load has already filled the list.
  replyOnce("GET", "/devices", 500, "");
  auto load = state.loadDevices();
  settle([&] { return load.done(); });
  EXPECT_EQ(state.devicesError(), "Server error (HTTP 500).");
  // The earlier list stays on display while the error explains why it is not fresh.
  EXPECT_EQ(state.devices(), listed);
  EXPECT_FALSE(state.devicesLoading());
}

}  // namespace
}  // namespace tessal::app

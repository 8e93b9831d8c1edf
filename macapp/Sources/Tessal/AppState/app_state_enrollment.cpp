// This computer as a device of the signed-in account: enrolment with its own
// WireGuard key, the check of an existing enrolment, forgetting it, the
// device list, the model report and trusting the account's key.

#include <algorithm>

#include "Models/devices_client.h"
#include "Models/ssh_key_client.h"
#include "Platform/mac_info.h"
#include "Platform/wireguard_key.h"
#include "Stack/local_hosting_data.h"
#include "Stack/user_key_pinner.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

// Appended only to forbidden errors whose message mentions "limit", in any case.
constexpr const char* kDeviceLimitHint = "Or remove a device you no longer use in the dashboard, then try again.";
constexpr const char* kNoKeyMaker = "Couldn't make a WireGuard key.";
constexpr const char* kNoAccountKey =
    "Kein Verwalter-Schlüssel im Account. Lege ihn im Web-Dashboard an (Onboarding → SSH-Schlüssel) und "
    "versuche es erneut.";
constexpr const char* kNotEd25519 = "Der Account-Schlüssel ist kein ed25519-Schlüssel.";
constexpr const char* kPinFailed = "Schlüssel konnte nicht gespeichert werden: ";

// A forbidden error such as "Device limit reached" becomes that raw message, a space, then the
// hint. Every other error, or a forbidden one without "limit", is shown through its description().
std::string enrollErrorText(const ApiError& error) {
  if (error.kind == ApiError::Kind::forbidden && error.message.contains("limit", Qt::CaseInsensitive)) {
    return error.message.toStdString() + " " + kDeviceLimitHint;
  }
  return error.description().toStdString();
}

// The key is per device, so enrolling as a new device id reports the model again even if the
// hardware is the same.
std::string reportedModelKey(const std::string& deviceId) { return "reportedDeviceModel." + deviceId; }

}  // namespace

// Enrols this computer in a fixed order: create the device, get an install token, make a key pair
// locally, then register its public key. After the enrolment is stored, it reports the model,
// loads the device list, starts the agent, the tunnel and the VM, and finally pins the account
// key. It returns at once when signed out or while an enrolment is already running.
Task<void> AppState::enrollMac(std::optional<std::string> autoPinFingerprint) {
  if (!session_ || enrolling_) co_return;
  // Data of an earlier set-up goes first: the agent would start that
  // set-up's apps again for the new device. The views say why and offer
  // the removal. Asked of the disk each time, whatever led here.
  if (updateLeftoverDataBlock()) co_return;
  // Taken before the first await, so each check after an await can notice that the scope was
  // cancelled meanwhile.
  Cancel alive = scope_.token();
  setEnrollError(std::nullopt);
  setEnrolling(true);
  // Every failure clears the running flag, so the user can try again.
  auto failWith = [this](std::string text) {
    setEnrollError(std::move(text));
    setEnrolling(false);
  };
  // Values are read once up front, so later awaits work with the same host name and token even if
  // the session changes.
  const std::string hostName = MacInfo::current(env_.facts).hostName;
  const std::string hardwareId = MacInfo::hardwareUUID(env_.facts);
  const std::string accessToken = session_->accessToken;

  auto deviceId = co_await enroll_.createMacDevice(hostName, hardwareId, accessToken);
  if (alive.cancelled()) co_return;
  if (!deviceId) co_return failWith(enrollErrorText(deviceId.error()));
  auto installToken = co_await enroll_.installToken(*deviceId, accessToken);
  if (alive.cancelled()) co_return;
  if (!installToken) co_return failWith(enrollErrorText(installToken.error()));
  // Only the public half leaves this computer; the private key goes into the stored enrolment.
  auto keys = makeWireguardKeyPair();
  if (!keys) co_return failWith(kNoKeyMaker);
  auto registration = co_await enroll_.registerWireguard(*deviceId, keys->publicKey, *installToken);
  if (alive.cancelled()) co_return;
  if (!registration) co_return failWith(enrollErrorText(registration.error()));

  MacEnrollment enrolled{*deviceId,           hostName,
                         keys->privateKey,    registration->ip,
                         registration->serverPublicKey, registration->serverEndpoint,
                         registration->serverPort};
  // Saved to the store before the in-memory state changes.
  enrollmentStore_.save(enrolled);
  setEnrollment(std::move(enrolled));
  setActAsDevice(true);

  // This runs after setEnrollment because reportDeviceModelIfNeeded returns early without an
  // enrolment.
  co_await reportDeviceModelIfNeeded();
  if (alive.cancelled()) co_return;
  co_await loadDevices();
  if (alive.cancelled()) co_return;
  startHostingPolling();
  co_await startAgent();
  if (alive.cancelled()) co_return;
  co_await startTunnel();
  if (alive.cancelled()) co_return;
  vm_.start();
  // If a fingerprint was given, the key is pinned only when the account key matches it; otherwise
  // the user is asked to confirm.
  if (!userKeyPinned_) {
    if (autoPinFingerprint) {
      co_await autoPinUserKey(std::move(autoPinFingerprint));
    } else {
      co_await requestPinUserKey();
    }
    if (alive.cancelled()) co_return;
  }
  setEnrolling(false);
}

// Returns true only when the user is signed in, not enrolled, and hosting data is on disk. The
// same value is published for the views.
bool AppState::updateLeftoverDataBlock() {
  // An enrolled computer's data is its own; signed out, nothing is set up.
  const bool blocks = status_ == AuthStatus::signedIn && !enrollment_ && LocalHostingData(env_.places).exists();
  setLeftoverDataBlocksSetup(blocks);
  return blocks;
}

// Answers true when signed out or when the list can't be fetched. It answers false only for a list
// that arrived without this id, including an empty list.
Task<bool> AppState::deviceBelongsToSession(std::string deviceId) {
  if (!session_) co_return true;
  DevicesClient client(config_, env_.transport);
  auto devices = co_await client.list(session_->accessToken);
  if (!devices) co_return true;  // unreachable cloud: keep the enrolment
  co_return std::ranges::any_of(*devices, [&](const Device& d) { return d.id == deviceId; });
}

void AppState::forgetEnrollmentKeepingData() { forgetEnrollment(false); }

void AppState::tearDownDeviceLocally() { forgetEnrollment(true); }

// The agent and the VM are stopped before the enrolment is cleared. With resetAgentState false,
// the agent's own state survives for a later enrolment.
void AppState::forgetEnrollment(bool resetAgentState) {
  agent_.stop();
  if (resetAgentState) agent_.resetState();
  vm_.stop();
  stopHostingPolling();
  stopTunnel();  // not waited for
  enrollmentStore_.clear();
  setEnrollment(std::nullopt);
  setActAsDevice(false);
  // Every pinned key is removed, not just the account key, and the pin prompt is dropped.
  UserKeyPinner::unpinAll(env_.places);
  setUserKeyPinned(false);
  setPendingUserKeyPin(std::nullopt);
  // The forgotten device's hosting error is no longer this computer's: a
  // set-up after it would read as needing attention.
  setAgentError(std::nullopt);
}

Task<void> AppState::loadDevices() {
  if (refreshTokenRevoked || !session_) co_return;
  Cancel alive = scope_.token();
  setDevicesError(std::nullopt);
  setDevicesLoading(true);
  DevicesClient client(config_, env_.transport);
  auto devices = co_await client.list(session_->accessToken);
  if (alive.cancelled()) co_return;
  // On failure the previously loaded devices stay in place next to the error.
  if (devices) {
    setDevices(std::move(*devices));
  } else {
    setDevicesError(devices.error().description().toStdString());
  }
  setDevicesLoading(false);
}

// The model is sent at most once per device and value. If the stored value for this device already
// equals hw.model, nothing is sent; an empty or missing hw.model is never sent.
Task<void> AppState::reportDeviceModelIfNeeded() {
  if (refreshTokenRevoked || !enrollment_) co_return;
  auto model = MacInfo::sysctlString("hw.model", env_.facts);
  if (!model || model->empty()) co_return;
  const std::string deviceId = enrollment_->deviceId;
  if (env_.defaults.text(reportedModelKey(deviceId)) == *model) co_return;
  Cancel alive = scope_.token();
  // The token is refreshed first, so the report uses a current access token.
  co_await refreshIfNeeded(false);
  if (alive.cancelled() || !session_) co_return;
  auto reported = co_await enroll_.reportModel(deviceId, *model, session_->accessToken);
  if (alive.cancelled()) co_return;
  // A failure is tried again on the session loop's next round.
  if (reported) (void)env_.defaults.set(reportedModelKey(deviceId), *model);
}

// The result is an error, an absent key, or a key. Only an ed25519 key yields a fingerprint; such
// a key becomes the pending pin, which waits for confirmPinUserKey.
Task<void> AppState::requestPinUserKey() {
  if (!session_) co_return;
  Cancel alive = scope_.token();
  setPinError(std::nullopt);
  SshKeyClient client(config_, env_.transport);
  auto key = co_await client.defaultPublicKey(session_->accessToken);
  if (alive.cancelled()) co_return;
  if (!key) co_return setPinError(key.error().description().toStdString());
  if (!*key) co_return setPinError(kNoAccountKey);
  auto fingerprint = UserKeyPinner::fingerprint((*key)->publicKey);
  if (!fingerprint) co_return setPinError(kNotEd25519);
  setPendingUserKeyPin(PendingUserKeyPin{(*key)->publicKey, (*key)->name, *fingerprint});
}

// Pins the pending key on disk. If that fails, the pending pin stays so the user can retry. On
// success, the agent is restarted.
Task<void> AppState::confirmPinUserKey() {
  if (!pendingUserKeyPin_) co_return;
  if (auto pinned = UserKeyPinner::pin(env_.places, pendingUserKeyPin_->publicKey); !pinned) {
    co_return setPinError(kPinFailed + pinned.error().message());
  }
  setUserKeyPinned(true);
  setPendingUserKeyPin(std::nullopt);
  setPinError(std::nullopt);
  co_await startAgent();  // the agent reads the pinned key at start
}

// Without an expected fingerprint, or on a mismatch, nothing is confirmed and the pending pin is
// left for the user.
Task<void> AppState::autoPinUserKey(std::optional<std::string> expectedFingerprint) {
  Cancel alive = scope_.token();
  co_await requestPinUserKey();
  if (alive.cancelled()) co_return;
  if (pendingUserKeyPin_ && expectedFingerprint && pendingUserKeyPin_->fingerprint == *expectedFingerprint) {
    co_await confirmPinUserKey();
  }
}

}  // namespace tessal::app

// What the account removal asks of the state: whether the cloud still lists
// this computer, the deletion of its device that accepts one already gone,
// and the resumed enrolment once leftover data has been cleared.

#include <algorithm>

#include "Core/user_text.h"
#include "Models/devices_client.h"
#include "Platform/docker_engine.h"
#include "AppState/app_state.h"

namespace tessal::app {

QString AppState::RemovalError::description() const {
  switch (kind) {
    case Kind::dataRemains: {
      QStringList joined;
      for (const auto& name : names) joined << QString::fromStdString(name);
      return userText("These could not be deleted: %1. Quit anything that uses them and try again.")
          .arg(joined.join(", "));
    }
    case Kind::offline: return userText("Tessal is not reachable. Check the connection and try again.");
    // Nothing holds these objects: quitting anything would not help. The
    // files wait for the engine's objects, so they stay too.
    case Kind::engineUnusable: {
      const EngineAdvice advice = engineAdvice(engine, engineUser);
      return advice.cause + u' ' +
             userText("The apps' containers and volumes stay until Tessal can use Docker, and so do the hosting "
                      "data folders on this computer.") +
             u' ' + advice.remedy;
    }
  }
  return {};
}

QString AppState::RemovalError::command() const {
  return kind == Kind::engineUnusable ? engineAdvice(engine, engineUser).command : QString();
}

Task<AppState::RemovalServerStatus> AppState::removalServerStatus() {
  if (!enrollment_) co_return RemovalServerStatus::gone;
  Cancel alive = scope_.token();
  // A removal resumed at launch asks before the stored session is read.
  if (sessionRestore_) co_await *sessionRestore_;
  if (alive.cancelled()) co_return RemovalServerStatus::unknown;
  co_await refreshIfNeeded(false);
  if (alive.cancelled() || !session_ || !enrollment_) co_return RemovalServerStatus::unknown;
  const std::string deviceId = enrollment_->deviceId;
  DevicesClient client(config_, env_.transport);
  auto devices = co_await client.list(session_->accessToken);
  if (!devices) co_return RemovalServerStatus::unknown;
  bool listed = std::ranges::any_of(*devices, [&](const Device& d) { return d.id == deviceId; });
  co_return listed ? RemovalServerStatus::registered : RemovalServerStatus::gone;
}

Task<ApiResult<void>> AppState::removalDeleteDeviceOnServer() {
  if (!enrollment_ || !session_) co_return ApiResult<void>{};
  Cancel alive = scope_.token();
  auto deleted = co_await enroll_.deleteDevice(enrollment_->deviceId, session_->accessToken);
  if (deleted || alive.cancelled()) co_return deleted;
  if (co_await removalServerStatus() == RemovalServerStatus::gone) co_return ApiResult<void>{};
  co_return deleted;
}

void AppState::leftoverCleanupFinished() {
  setLeftoverDataBlocksSetup(false);
  std::optional<std::string> fingerprint = std::exchange(pendingSetupFingerprint, std::nullopt);
  if (status_ != AuthStatus::signedIn || enrollment_) return;
  enrollMac(std::move(fingerprint));
}

QObject* AppState::removalProcedure() {
  if (!removalRequest_ || !makeRemovalProcedure) return nullptr;
  // Without a parent QML owns it: the sheet keeps it while it shows.
  return makeRemovalProcedure(*removalRequest_).release();
}

}  // namespace tessal::app

// The store's containers in the host's engine: Pause, Quit and sign-out stop
// them (the VM's stop did on a Mac), Resume and hosting's start bring them
// back. The agent goes first on the way down, so its reconciler does not
// start again what is being stopped, and comes after them on the way up,
// so it finds them running instead of making them anew.

#include <filesystem>

#include "Core/user_text.h"
#include "Stack/store_containers.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

Task<void> AppState::stopApps(bool forPause) {
  Cancel alive = scope_.token();
  setAppsStopping(true);
  auto work = [containers = StoreContainers(env_.hostEngine, StoreIdentity::of(env_.places))] {
    return containers.stopRunning();
  };
  ContainerRun run = co_await env_.scheduler.runOffThread(std::move(work));
  if (alive.cancelled()) co_return;
  setAppsStopping(false);
  if (forPause) appsStoppedByPause_ = run.done.size();
  std::error_code ec;
  if (!run.engineAnswered && std::filesystem::exists(env_.hostEngine, ec)) {
    setAppsError(userText("Docker Engine did not answer, so your apps may still be running.").toStdString());
  } else if (!run.failed.empty()) {
    setAppsError(userText("These apps did not stop: %1.").arg(QString::fromStdString(joinedNames(run.failed)))
                     .toStdString());
  }
}

Task<bool> AppState::startApps() {
  Cancel alive = scope_.token();
  auto work = [containers = StoreContainers(env_.hostEngine, StoreIdentity::of(env_.places))] {
    return containers.startStopped();
  };
  ContainerRun run = co_await env_.scheduler.runOffThread(std::move(work));
  if (alive.cancelled()) co_return false;
  if (!run.engineAnswered && appsStoppedByPause_ > 0) {
    setAppsError(userText("Docker Engine does not answer, so your apps stay paused. They are all still there: "
                          "start Docker Engine, then choose Resume.")
                     .toStdString());
    co_return false;
  }
  appsStoppedByPause_ = 0;
  if (!run.failed.empty()) {
    setAppsError(userText("These apps did not start: %1. The agent sets them up again.")
                     .arg(QString::fromStdString(joinedNames(run.failed)))
                     .toStdString());
  }
  co_return true;
}

void AppState::quit() {
  if (quitting_) return;
  quitting_ = true;
  agent_.stop();
  vm_.stop();
  ingress_.stop();
  // An engine that hangs does not hold the quit for long: the process ends
  // and the apps' stop goes on in the engine.
  exitAfterBound();
  stopAppsThenExit();
}

Task<void> AppState::exitAfterBound() {
  Cancel alive = scope_.token();
  const bool slept = co_await env_.scheduler.sleepFor(kQuitBound, alive);
  if (slept && !alive.cancelled()) exitOnce();
}

Task<void> AppState::stopAppsThenExit() {
  Cancel alive = scope_.token();
  co_await stopApps(false);
  if (alive.cancelled()) co_return;
  exitOnce();
}

void AppState::exitOnce() {
  if (exited_ || !exitApp) return;
  exited_ = true;
  exitApp();
}

void AppState::stopForQuit() {
  agent_.stop();
  vm_.stop();
  ingress_.stop();
  if (quitting_) return;
  quitting_ = true;
  (void)StoreContainers(env_.hostEngine, StoreIdentity::of(env_.places)).stopRunning();
}

}  // namespace tessal::app

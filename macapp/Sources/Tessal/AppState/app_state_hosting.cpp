// Hosting on an enrolled computer: bringing it up, pausing and resuming
// it, the agent's start with a fresh install token, the tunnel through the
// root helper, and the device state the cloud shows.

#include <unistd.h>

#include <filesystem>

#include "Core/user_text.h"
#include "AppState/app_state.h"

namespace tessal::app {

using helperkit::HelperMethod;
using helperkit::TunnelStatus;

namespace {

// One text whichever way the start found the session gone: no session
// left, or its refresh token revoked.
std::string sessionExpiredError() { return userText("Session expired — sign in again to resume hosting.").toStdString(); }

}  // namespace

void AppState::maybeAutostartAgent() {
  if (!enrollment_ || agentState_.kind == AgentManager::State::running) return;
  // A revoked session gets no install token, so no agent would manage what
  // else started: nothing starts until the sign-in, which calls this again.
  if (refreshTokenRevoked) {
    waitForSignIn();
    return;
  }
  vm_.start();
  startHostingPolling();
  bringHostingUp();
}

Task<void> AppState::bringHostingUp() {
  Cancel alive = scope_.token();
  // The apps a Quit stopped, before the agent looks at them.
  co_await startApps();
  if (alive.cancelled()) co_return;
  const bool agentStarted = co_await startAgent();
  if (alive.cancelled()) co_return;
  if (!agentStarted && refreshTokenRevoked) {  // learnt from the install token's refusal
    co_await standDownUntilSignIn();
    co_return;
  }
  co_await startTunnel();
  if (alive.cancelled()) co_return;
  co_await patchDeviceState("active");
}

void AppState::togglePause() {
  if (runState_ == RunState::paused) {
    setRunState(RunState::idle);
    resumeHosting();
  } else {
    setRunState(RunState::paused);
    pauseHosting();
  }
}

Task<void> AppState::resumeHosting() {
  Cancel alive = scope_.token();
  setAppsError(std::nullopt);
  // As at launch: with the session revoked nothing starts until the
  // sign-in, which brings hosting up.
  if (refreshTokenRevoked) {
    waitForSignIn();
    co_return;
  }
  const bool back = co_await startApps();
  if (alive.cancelled()) co_return;
  if (!back) {
    setRunState(RunState::paused);
    co_return;
  }
  if (runState_ == RunState::paused) co_return;  // paused again meanwhile
  const bool agentStarted = co_await startAgent();
  if (alive.cancelled()) co_return;
  if (!agentStarted && refreshTokenRevoked) {
    co_await standDownUntilSignIn();
    co_return;
  }
  vm_.start();
  co_await startTunnel();
  if (alive.cancelled()) co_return;
  co_await patchDeviceState("active");
}

Task<void> AppState::pauseHosting() {
  Cancel alive = scope_.token();
  setAppsError(std::nullopt);
  setAppsStopping(true);  // at once: the cloud's answer may take a while
  co_await patchDeviceState("paused");
  if (alive.cancelled()) co_return;
  if (runState_ != RunState::paused) {  // resumed meanwhile
    setAppsStopping(false);
    co_return;
  }
  agent_.stop();
  vm_.stop();
  co_await stopApps(true);
  if (alive.cancelled()) co_return;
  co_await stopTunnel();
}

Task<bool> AppState::startAgent() {
  if (!enrollment_) co_return false;
  Cancel alive = scope_.token();
  MacEnrollment enrolled = *enrollment_;
  co_await refreshIfNeeded(false);
  if (alive.cancelled()) co_return false;
  if (!session_) {
    setSessionExpired(true);
    setAgentError(sessionExpiredError());
    co_return false;
  }
  setAgentError(std::nullopt);
  setSessionExpired(false);
  Task<ApiResult<std::string>> asked = enroll_.installToken(enrolled.deviceId, session_->accessToken);
  ApiResult<std::string> token = co_await asked;
  if (alive.cancelled()) co_return false;
  if (token) {
    agentStartedGateway = vm_.hostGatewayIP();
    agent_.start({.apiBaseURL = config_.apiBaseURL.toString().toStdString(),
                  .deviceId = enrolled.deviceId,
                  .installToken = *token,
                  .wireguardIP = enrolled.wgAddress,
                  .registryURL = AppConfig::templateRegistryURL(),
                  .dockerSocketPath = vm_.dockerSocketPath(),
                  .hostGatewayIP = agentStartedGateway});
    co_return true;
  }
  if (token.error().kind == ApiError::Kind::unauthorized) {
    co_await forceRefreshAfter401();
    if (alive.cancelled()) co_return false;
    if (refreshTokenRevoked) {
      waitForSignIn();
      co_return false;
    }
  } else {
    setAgentError(token.error().description().toStdString());
  }
  setRunState(RunState::error);
  scheduleAgentRetryIfHosting();
  co_return false;
}

// What began before the install token's refusal showed the session
// revoked stops again; the sign-in brings it all back.
Task<void> AppState::standDownUntilSignIn() {
  vm_.stop();
  stopHostingPolling();
  co_await stopApps(false);
}

void AppState::waitForSignIn() {
  setSessionExpired(true);
  setAgentError(sessionExpiredError());
  setRunState(RunState::error);
  // No agent serves through the tunnel a Quit (or this run) left up; the
  // sign-in's start brings it back. The keep-awake stays as hosting wants it.
  stopTunnel();  // not waited for
}

bool AppState::waitingForSignIn() const {
  return refreshTokenRevoked && agentState_.kind != AgentManager::State::running;
}

Task<void> AppState::startTunnel() {
  if (!enrollment_) co_return;
  Cancel alive = scope_.token();
  tunnelStartInFlight = true;
  auto wireguardGo = bundledHelper("wireguard-go");
  auto tunseal = bundledHelper("tunseal");
  if (!wireguardGo || !tunseal) {
    setTunnelError("WireGuard-Tools nicht im App-Bundle");
    tunnelStartInFlight = false;
    tunnelStartAttempted = true;
    co_return;
  }
  const MacEnrollment& e = *enrollment_;
  helperkit::TunnelConfig tunnel{e.wgPrivateKey,  e.wgAddress,        e.serverPublicKey,
                                 e.serverEndpoint, e.serverPort,      kTunnelAllowedIPs,
                                 kTunnelGateway,   std::move(*wireguardGo), std::move(*tunseal)};
  Task<Result<TunnelStatus>> sent = helper_.sendTunnel(HelperMethod::tunnelStart, std::move(tunnel));
  Result<TunnelStatus> status = co_await sent;
  if (alive.cancelled()) co_return;
  if (status) {
    // A new wireguard-go: its handshakes start afresh.
    tunnelUpSince = env_.scheduler.continuousNow();
    setTunnelLink(TunnelLink::waiting);
    setTunnelUp(status->up);
    setTunnelConfirmedDown(!status->up);
    setTunnelError(std::nullopt);
    maybeStartIngress();
  } else {
    setTunnelUp(false);
    setTunnelError(status.error().message());
  }
  tunnelStartInFlight = false;
  tunnelStartAttempted = true;
}

Task<void> AppState::stopTunnel() {
  Cancel alive = scope_.token();
  Task<Result<TunnelStatus>> sent = helper_.sendTunnel(HelperMethod::tunnelStop, std::nullopt);
  (void)co_await sent;
  if (alive.cancelled()) co_return;
  setTunnelUp(false);
  stopIngress();
}

Task<void> AppState::patchDeviceState(std::string state) {
  if (!session_ || !enrollment_) co_return;
  Cancel alive = scope_.token();
  Task<ApiResult<void>> sent = enroll_.setDeviceState(enrollment_->deviceId, state, session_->accessToken);
  ApiResult<void> done = co_await sent;
  if (alive.cancelled() || done) co_return;
  setAgentError("Status (" + state + ") nicht gesetzt: " + done.error().description().toStdString());
}

std::optional<std::string> AppState::bundledHelper(const char* name) const {
  auto path = env_.places.bundleHelpers() / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path.string();
}

}  // namespace tessal::app

// Supervision of the hosting stack once it is up: bounded automatic agent
// restarts, the ingress forwarders following the tunnel and the guest, the
// agent following the guest network's gateway, and the restarts, repairs
// and orphan recovery the user asks for. (There is no data disk to grow
// here: the engine keeps its data on the host's own filesystem.)

#include <algorithm>

#include "AppState/app_state.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kAgentRetryDelay = 3s;
constexpr auto kAgentRetryWindow = 120s;
constexpr size_t kAgentRetryBudget = 3;

bool holds(const std::vector<HostingPart>& parts, HostingPart part) { return std::ranges::find(parts, part) != parts.end(); }

}  // namespace

void AppState::scheduleAgentRetryIfHosting() {
  auto now = env_.scheduler.continuousNow();
  std::erase_if(recentAgentRetries, [now](auto at) { return now - at >= kAgentRetryWindow; });
  if (recentAgentRetries.size() >= kAgentRetryBudget) return;
  if (!actAsDevice_ || !enrollment_ || runState_ == RunState::paused) return;
  recentAgentRetries.push_back(now);
  agentRetryLater(scope_.token());
}

Task<void> AppState::agentRetryLater(Cancel alive) {
  co_await env_.scheduler.sleepFor(kAgentRetryDelay, alive);
  if (alive.cancelled()) co_return;
  // Things may have moved on in the 3 s: a pause, a sign-out, another start.
  if (!enrollment_ || runState_ == RunState::paused || agentState_.kind == AgentManager::State::running) co_return;
  co_await startAgent();
}

void AppState::maybeStartIngress() {
  if (tunnelUp_ && vmState_.kind == VMManager::State::running) startIngress();
}

Task<void> AppState::startIngress() {
  if (!enrollment_ || !tunnelUp_ || vmState_.kind != VMManager::State::running) co_return;
  auto guest = vm_.guestIPAddress();
  if (!guest) {
    setIngressError("VM-IP nicht gefunden (DHCP-Lease)");
    co_return;
  }
  const std::string& bindHost = enrollment_->wgAddress;
  if (Status https = ingress_.start(bindHost, ingressPort, *guest, ingressPort); !https) {
    setIngressUp(false);
    setIngressHTTPUp(false);
    setIngressError(https.error().message());
  } else {
    setIngressUp(true);
    setIngressError(std::nullopt);
    ingressTargetIP = *guest;
    if (Status http = ingressHTTP_.start(bindHost, ingressHTTPPort, *guest, ingressHTTPPort); http) {
      setIngressHTTPUp(true);
    } else {
      setIngressHTTPUp(false);
      setIngressError("HTTP-Ingress (8080): " + http.error().message());
    }
  }
  if (ingressUp_ && ingressHTTPUp_) setIngressMisses(0);
}

void AppState::stopIngress() {
  ingress_.stop();
  ingressHTTP_.stop();
  setIngressUp(false);
  setIngressHTTPUp(false);
  ingressTargetIP.reset();
}

void AppState::maybeRefreshAgentGateway() {
  if (agentState_.kind != AgentManager::State::running) return;
  auto gateway = vm_.hostGatewayIP();
  if (!gateway || agentStartedGateway == gateway) return;
  startAgent();
}

void AppState::restartHosting() {
  if (!actAsDevice_ || isRestartingHosting_) return;
  setIsRestartingHosting(true);
  restartHostingSteps(scope_.token());
}

Task<void> AppState::restartHostingSteps(Cancel alive) {
  agent_.stop();
  stopIngress();
  vm_.stop();
  co_await stopTunnel();
  if (alive.cancelled()) co_return;
  co_await env_.scheduler.sleepFor(2s, alive);
  if (alive.cancelled()) co_return;
  const bool agentStarted = co_await startAgent();
  if (alive.cancelled()) co_return;
  // The session is revoked: the rest waits for the sign-in, which brings it
  // up (a tunnel started now would race the stop of waitForSignIn).
  if (!agentStarted && refreshTokenRevoked) {
    setIsRestartingHosting(false);
    co_return;
  }
  vm_.start();
  co_await startTunnel();
  if (alive.cancelled()) co_return;
  // Kept as the product does it: idle even when the agent already reported
  // running, until its state changes again.
  setRunState(RunState::idle);
  co_await patchDeviceState("active");
  if (alive.cancelled()) co_return;
  setIsRestartingHosting(false);
}

void AppState::restartPart(HostingPart part) {
  if (isRestartingHosting_) return;
  runRestart({part});
}

void AppState::restartPartNamed(const QString& name) {
  for (HostingPart part : {HostingPart::agent, HostingPart::tunnel, HostingPart::vm, HostingPart::ingress}) {
    if (name.toStdString() == rawValue(part)) restartPart(part);
  }
}

void AppState::repairHosting() {
  auto parts = brokenParts();
  if (parts.empty() || isRestartingHosting_) return;
  runRestart(std::move(parts));
}

Task<void> AppState::runRestart(std::vector<HostingPart> parts) {
  Cancel alive = scope_.token();
  setIsRestartingHosting(true);
  if (holds(parts, HostingPart::agent)) {
    agent_.stop();
    const bool agentStarted = co_await startAgent();
    if (alive.cancelled()) co_return;
    if (!agentStarted && refreshTokenRevoked) {  // as in restartHostingSteps
      setIsRestartingHosting(false);
      co_return;
    }
  }
  if (holds(parts, HostingPart::vm)) {
    if (vmOrphanConflict_) {
      recoverOrphanVM();
    } else {
      // The forwarders come back when the VM reports running.
      stopIngress();
      vm_.stop();
      co_await env_.scheduler.sleepFor(2s, alive);
      if (alive.cancelled()) co_return;
      vm_.start();
    }
  }
  if (holds(parts, HostingPart::tunnel)) {
    // The forwarders come back after the tunnel's start.
    co_await stopTunnel();
    if (alive.cancelled()) co_return;
    co_await env_.scheduler.sleepFor(1s, alive);
    if (alive.cancelled()) co_return;
    co_await startTunnel();
    if (alive.cancelled()) co_return;
  } else if (holds(parts, HostingPart::ingress) && !holds(parts, HostingPart::vm)) {
    stopIngress();
    co_await startIngress();
    if (alive.cancelled()) co_return;
  }
  setIsRestartingHosting(false);
}

void AppState::recoverOrphanVM() {
  setVmOrphanConflict(false);
  vm_.reapOrphansAndStart();
}

}  // namespace tessal::app

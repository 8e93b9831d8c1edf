// The two loops that keep hosting honest on their own: the watchdog (is the
// tunnel really up, do the forwarders serve the guest's current address?)
// and the reachability probe of the guest's HTTPS port after each VM start.

#include "AppState/app_state.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;
using helperkit::HelperMethod;

constexpr auto kWatchdogFirstTick = 15s;
constexpr auto kWatchdogPeriod = 20s;
constexpr auto kTunnelRepairSpacing = 60s;
constexpr auto kGuestProbeTimeout = 5s;
constexpr auto kGuestProbePause = 8s;
constexpr int kGuestProbeTries = 6;
constexpr auto kGuestProbeRepeat = 20s;

}  // namespace

void AppState::startHostingWatchdog() {
  if (watchdogTask_) return;
  watchdogTask_.emplace();
  watchdogLoop(watchdogTask_->token(), scope_.token());
}

Task<void> AppState::watchdogLoop(Cancel loop, Cancel alive) {
  co_await env_.scheduler.sleepFor(kWatchdogFirstTick, loop);
  while (!loop.cancelled() && !alive.cancelled()) {
    co_await watchdogTick();
    if (alive.cancelled()) co_return;
    co_await env_.scheduler.sleepFor(kWatchdogPeriod, loop);
  }
}

Task<void> AppState::watchdogTick() {
  if (!actAsDevice_ || !enrollment_ || runState_ == RunState::paused || isRestartingHosting_) co_return;
  // The tunnel stopped for the sign-in stays down until then.
  if (waitingForSignIn()) co_return;
  Cancel alive = scope_.token();
  if (tunnelStartAttempted && !tunnelStartInFlight) {
    auto asked = helper_.sendTunnel(HelperMethod::tunnelStatus, std::nullopt);
    auto status = co_await asked;
    if (alive.cancelled()) co_return;
    if (!status) {
      // Another user's tunnel holds this computer's one tunnel: keep its
      // holder current; the start follows once it is gone (up false).
      if (tunnelHolder(status.error().message())) setTunnelError(status.error().message());
    } else {
      bool up = status->up;
      if (tunnelUp_ != up) {
        setTunnelUp(up);
        if (up) setTunnelError(std::nullopt);
      }
      setTunnelConfirmedDown(!up);
      auto now = env_.scheduler.continuousNow();
      // Up without a recent handshake is not restarted: wireguard-go keeps
      // trying on its own, and a new process would not open a firewall. The
      // tunnel's row says what to allow instead.
      if (up) {
        if (!tunnelUpSince) tunnelUpSince = now;
        const TunnelLink link = tunnelLinkOf(status->lastHandshakeSec, env_.scheduler.wallNow(), now - *tunnelUpSince);
        // Read before the change shows, so its verdict names the firewall.
        if (link == TunnelLink::silent) {
          silentTunnelFirewall = runningFirewall(env_.facts.root);
          silentTunnelIptables = iptablesBackend(env_.facts.root);
        }
        setTunnelLink(link);
      }
      if (!up && (!lastTunnelRepair || now - *lastTunnelRepair > kTunnelRepairSpacing)) {
        lastTunnelRepair = now;
        co_await startTunnel();
        if (alive.cancelled()) co_return;
      }
    }
  }
  if (tunnelUp_ && vmState_.kind == VMManager::State::running) {
    if (ingressIsServing()) {
      setIngressMisses(0);
    } else {
      setIngressMisses(ingressMisses_ + 1);
      co_await startIngress();
    }
  }
}

bool AppState::ingressIsServing() const {
  if (!ingress_.isListening() || !ingressHTTP_.isListening()) return false;
  auto guest = vm_.guestIPAddress();
  return guest && ingressTargetIP == guest;
}

void AppState::probeVMReachability() {
  probeTask_.emplace();  // the previous loop's flag goes with its scope
  probeLoop(probeTask_->token(), scope_.token());
}

bool AppState::probeAnswered(ProbeResult result) {
  if (result == ProbeResult::blocked) return false;
  // Refused is an answer too: the guest is there, its proxy not yet.
  setLocalNetworkBlocked(false);
  if (ingressError_ && ingressError_->find("local network") != std::string::npos) setIngressError(std::nullopt);
  return true;
}

Task<void> AppState::probeLoop(Cancel loop, Cancel alive) {
  auto stopped = [&] { return loop.cancelled() || alive.cancelled(); };
  if (vmState_.kind != VMManager::State::running) co_return;
  auto guest = vm_.guestIPAddress();
  if (!guest) co_return;
  for (int attempt = 0; attempt < kGuestProbeTries; ++attempt) {
    if (stopped()) co_return;
    Task<ProbeResult> probe = tcpProbe(env_.scheduler, *guest, ingressPort, kGuestProbeTimeout);
    ProbeResult result = co_await probe;
    if (stopped()) co_return;
    if (probeAnswered(result)) co_return;
    co_await env_.scheduler.sleepFor(kGuestProbePause, loop);
  }
  if (stopped() || vmState_.kind != VMManager::State::running) co_return;
  setLocalNetworkBlocked(true);
  setIngressError(kLocalNetworkBlockedText);
  for (;;) {
    if (stopped()) co_return;
    co_await env_.scheduler.sleepFor(kGuestProbeRepeat, loop);
    if (stopped() || vmState_.kind != VMManager::State::running) co_return;
    guest = vm_.guestIPAddress();
    if (!guest) co_return;
    Task<ProbeResult> probe = tcpProbe(env_.scheduler, *guest, ingressPort, kGuestProbeTimeout);
    ProbeResult result = co_await probe;
    if (stopped()) co_return;
    if (probeAnswered(result)) co_return;
  }
}

}  // namespace tessal::app

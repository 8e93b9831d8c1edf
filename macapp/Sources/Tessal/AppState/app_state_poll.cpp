// The hosting poll: while this computer is enrolled, the cloud's instances
// and domains every round, whether the local ports those domains point to
// answer, whether the cloud refuses the agent's link or has not been reached
// by it for long, the account's device
// list every fifth round (a device deleted elsewhere is torn down here) and
// the month's traffic every fiftieth.

#include <algorithm>
#include <chrono>

#include "Models/devices_client.h"
#include "Models/hosting_client.h"
#include "Platform/tcp_probe.h"
#include "Stack/agent_ipc_client.h"
#include "Stack/store_engine_objects.h"
#include "AppState/app_state.h"
#include "AppState/cloud_link_reading.h"

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 6s;
constexpr int kDeviceCheckEvery = 5;
constexpr int kTrafficEvery = 50;
constexpr auto kTrafficSpacing = 60s;
constexpr auto kLocalPortTimeout = 1s;
constexpr int kHighestPort = 65535;

}  // namespace

void AppState::startHostingPolling() {
  startHostingWatchdog();
  if (!enrollment_ || hostingTask_) return;
  hostingTask_.emplace();
  hostingLoop(hostingTask_->token(), scope_.token());
}

Task<void> AppState::hostingLoop(Cancel loop, Cancel alive) {
  // The pause counts from the end of a round: a slow answer delays the next.
  for (int tick = 0; !loop.cancelled() && !alive.cancelled(); ++tick) {
    co_await loadHosting();
    if (alive.cancelled()) co_return;
    co_await checkIngressProxy();
    if (alive.cancelled()) co_return;
    co_await checkCloudLink();
    if (alive.cancelled()) co_return;
    if (tick % kDeviceCheckEvery == 0) {
      co_await verifyEnrollmentExists();
      if (alive.cancelled()) co_return;
    }
    if (tick % kTrafficEvery == 0) {
      co_await loadTraffic(false);
      if (alive.cancelled()) co_return;
    }
    co_await env_.scheduler.sleepFor(kPollPeriod, loop);
  }
}

Task<void> AppState::loadHosting() {
  Cancel alive = scope_.token();
  co_await refreshIfNeeded(false);
  if (alive.cancelled() || refreshTokenRevoked || !session_ || !enrollment_) co_return;
  HostingClient client(config_, env_.transport);
  Task<ApiResult<std::vector<HostingInstance>>> instancesAsked =
      client.instances(enrollment_->deviceId, session_->accessToken);
  Task<ApiResult<std::vector<HostingDomain>>> domainsAsked =
      client.domains(enrollment_->deviceId, session_->accessToken);
  auto instances = co_await instancesAsked;
  if (instances && !alive.cancelled()) setInstances(std::move(*instances));
  // Awaited even after a failure: the request uses the client on this frame.
  auto domains = co_await domainsAsked;
  if (alive.cancelled()) co_return;
  if (instances && domains) {
    setDomains(std::move(*domains));
    if (sessionExpired_ && !refreshTokenRevoked) setSessionExpired(false);
    setHostingError(std::nullopt);
    co_await probeLocalPorts();
    co_return;
  }
  const ApiError& failure = instances ? domains.error() : instances.error();
  if (failure.kind == ApiError::Kind::unauthorized) {
    co_await forceRefreshAfter401();
    if (alive.cancelled()) co_return;
    if (refreshTokenRevoked) setSessionExpired(true);
    setHostingError(std::nullopt);
    co_return;
  }
  setHostingError(failure.description().toStdString());
}

Task<void> AppState::probeLocalPorts() {
  std::set<int> ports;
  for (const ReverseProxy& proxy : reverseProxies()) ports.insert(proxy.port);
  if (ports.empty()) {
    setDanglingLocalPorts({});
    co_return;
  }
  Cancel alive = scope_.token();
  std::set<int> dangling;
  // One probe at a time; a port no socket can have is never called dangling.
  for (int port : ports) {
    if (port > kHighestPort) continue;
    ProbeResult answer = co_await tcpProbe(env_.scheduler, "localhost", static_cast<uint16_t>(port), kLocalPortTimeout);
    if (alive.cancelled()) co_return;
    if (answer != ProbeResult::reachable) dangling.insert(port);
  }
  setDanglingLocalPorts(std::move(dangling));
}

Task<void> AppState::checkIngressProxy() {
  if (agentState_.kind != AgentManager::State::running || vmState_.kind != VMManager::State::running) {
    setProxyRefusal(std::nullopt);
    setProxyHolder(std::nullopt);
    setProxyVolumeOnly(false);
    setProxyFailure(std::nullopt);
    co_return;
  }
  Cancel alive = scope_.token();
  struct Found {
    std::optional<StoreEngineObjects::ProxyHold> hold;
    std::optional<std::string> failure;  // only of the store's own proxy
    std::optional<StoreEngineObjects::VolumeHolder> known;  // kept across a read the engine did not answer
  };
  auto check = [engine = StoreEngineObjects(vm_.dockerSocketPath(), StoreIdentity::of(env_.places)),
                known = proxyVolumeHolder]() mutable {
    Found found{engine.proxyHold(&known), std::nullopt, std::nullopt};
    if (!found.hold) found.failure = engine.proxyFailure();
    found.known = std::move(known);
    return found;
  };
  auto found = co_await env_.scheduler.runOffThread(std::move(check));
  if (alive.cancelled()) co_return;
  auto& hold = found.hold;
  proxyVolumeHolder = std::move(found.known);
  setProxyHolder(hold ? hold->holder : std::nullopt);
  setProxyVolumeOnly(hold && hold->volumeOnly);
  setProxyRefusal(hold ? std::optional(std::move(hold->refusal)) : std::nullopt);
  setProxyFailure(std::move(found.failure));
}

// From the agent's own report: its log is not read. No answer, or an agent
// that does not report its link, counts as neither refused nor unreachable.
Task<void> AppState::checkCloudLink() {
  if (agentState_.kind != AgentManager::State::running) {
    setCloudLinkRefusal(std::nullopt);
    setCloudUnreachable(std::nullopt);
    co_return;
  }
  Cancel alive = scope_.token();
  AgentIPCClient agent(env_.scheduler, AgentIPCClient::defaultSocketPath(env_.places));
  auto link = co_await agent.cloudLink();
  if (alive.cancelled()) co_return;
  const CloudLinkReading reading = readCloudLink(link ? *link : std::nullopt, env_.scheduler.wallNow());
  setCloudLinkRefusal(reading.refusal);
  setCloudUnreachable(reading.unreachable);
}

Task<void> AppState::verifyEnrollmentExists() {
  // During a removal the device is deleted in the account before its apps
  // are uninstalled through the agent: a tear-down here would cut that short.
  if (removalRequest_) co_return;
  if (status_ != AuthStatus::signedIn || refreshTokenRevoked || !session_ || !enrollment_) co_return;
  Cancel alive = scope_.token();
  const std::string deviceId = enrollment_->deviceId;
  DevicesClient client(config_, env_.transport);
  auto devices = co_await client.list(session_->accessToken);
  if (alive.cancelled() || !devices) co_return;
  if (std::ranges::any_of(*devices, [&](const Device& d) { return d.id == deviceId; })) co_return;
  tearDownDeviceLocally();
  signOut("device deleted remotely", true);
  setErrorMessage(std::nullopt);
}

Task<void> AppState::loadTraffic(bool force) {
  if (!session_ || !enrollment_) co_return;
  auto now = env_.scheduler.wallNow();
  if (!force && lastTrafficFetch && now - *lastTrafficFetch < kTrafficSpacing) co_return;
  lastTrafficFetch = now;  // a failed fetch counts too
  Cancel alive = scope_.token();
  TrafficClient client(config_, env_.transport);
  const std::string accessToken = session_->accessToken;
  auto traffic = co_await client.currentMonth(enrollment_->deviceId, accessToken);
  if (alive.cancelled()) co_return;
  if (traffic) setTraffic(std::move(*traffic));
  auto usage = co_await client.billingUsage(accessToken);
  if (alive.cancelled()) co_return;
  if (usage) setUsage(std::move(*usage));
}

}  // namespace tessal::app

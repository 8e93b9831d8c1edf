/*
 * Builds the app's observable state and turns the hosting managers' reports into its published
 * properties. The constructor works in a fixed order: modes from the settings, the power manager,
 * reachability, the VM load monitor, the stored enrolment, the manager callbacks, then the start
 * of reachability. Changing device mode or run state always re-evaluates keep-awake. Agent and VM
 * reports set the run state, errors, retries, the ingress forwarders and the load monitor.
 */
#include "AppState/app_state.h"

#include "Stack/user_key_pinner.h"

namespace tessal::app {

namespace {

std::unique_ptr<ReachabilityMonitor> makeReachability(Scheduler& scheduler, std::unique_ptr<PathMonitor> monitor,
                                                     const QUrl& cloudAddress) {
  // When a probe address is already set, it is kept as it is.
  ReachabilityMonitor::Environment env{.scheduler = scheduler, .pathMonitor = std::move(monitor)};
  // No check address set anywhere: whether the cloud answers is the check.
  if (!ReachabilityMonitor::isConfiguredProbe(env.probeURL) && ReachabilityMonitor::isConfiguredProbe(cloudAddress)) {
    env.probeURL = cloudAddress;
    env.anyStatusCounts = true;
  }
  return std::make_unique<ReachabilityMonitor>(std::move(env));
}

}  // namespace

// config_ reads env_.config after env_ has taken it over, so env_ must stay declared first among
// the members.
AppState::AppState(Environment env)
    : env_(std::move(env)),
      config_(env_.config),
      auth_(config_, env_.transport),
      enroll_(config_, env_.transport),
      sessionStore_(env_.secrets),
      enrollmentStore_(env_.places, env_.secrets),
      agent_(*env_.hosting.agent),
      vm_(*env_.hosting.vm),
      helper_(env_.scheduler) {
  // A helper registration given in the environment is kept; only a missing one gets this app's
  // default.
  if (!env_.helperRegistration) {
    env_.helperRegistration = std::make_shared<SystemdHelperRegistration>(SystemdHelperRegistration::forThisApp());
  }
  // 1. Initial values; the two modes from the defaults.
  if (auto mode = env_.defaults.text(kAccountUiModeKey); mode && *mode == "advanced") {
    accountUiMode_ = UiMode::advanced;
  }
  // The override is replaced only when a value is stored under its key.
  if (auto mode = env_.defaults.text(kUiModeOverrideKey)) uiModeOverride_ = uiModeNamed(*mode);

  // 2. The managers of hosting.
  // The settings page says what holds the computer awake.
  power_ = std::make_unique<PowerAssertionManager>(
      PowerAssertionManager::Environment{.defaults = env_.defaults,
                                         .scheduler = env_.scheduler,
                                         .inhibitor = *env_.inhibitor,
                                         .changed = [this] { emit changed(); }});
  // The path monitor moves into reachability, so env_.pathMonitor is empty after this line.
  reachability_ = makeReachability(env_.scheduler, std::move(env_.pathMonitor), config_.apiBaseURL);
  vmLoad_ = std::make_unique<VMLoadMonitor>(env_.scheduler, env_.facts.volume, vm_.dockerSocketPath());
  userKeyPinned_ = UserKeyPinner::hasPinnedKey(env_.places);

  // 4. The stored enrolment.
  enrollment_ = enrollmentStore_.load();
  // This must follow the creation of power_, because setActAsDevice calls updateKeepAwake, which
  // dereferences power_.
  if (enrollment_) setActAsDevice(true);

  // 5. Views showing the VM's load redraw with it.
  for (auto signal : {&VMLoadMonitor::cpuPercentChanged, &VMLoadMonitor::memUsedChanged,
                      &VMLoadMonitor::memTotalChanged, &VMLoadMonitor::diskUsedChanged,
                      &VMLoadMonitor::diskTotalChanged, &VMLoadMonitor::diskFreeChanged}) {
    // Each of the six signals is connected, but vmLoadForwarder_ is left holding only the handle
    // of the last connection.
    vmLoadForwarder_ = connect(vmLoad_.get(), signal, this, &AppState::changed);
  }

  // 6. The managers report here; they end with this object.
  agent_.setOnStateChange([this](const AgentManager::State& s) { applyAgentState(s); });
  // These lambdas capture this, and the destructor clears most of them.
  vm_.setOnStateChange([this](const VMManager::State& s) { applyVMState(s); });
  vm_.setOnOrphanConflict([this] { setVmOrphanConflict(true); });
  reachability_->onChange = [this](bool online) { setIsOnline(online); };
  reachability_->onNetworkChange = [this](bool up) { setNetworkUp(up); };

  // 7.
  reachability_->start();

  // 8.
  if (env_.environment("TESSAL_DEBUG_DEVICE_MODE") == "1") setActAsDevice(true);

  // 9.
  updateKeepAwake();
}

// Clears the agent and VM callbacks and reachability's onChange, so that none of them reaches this
// object after it is destroyed.
AppState::~AppState() {
  agent_.setOnStateChange(nullptr);
  vm_.setOnStateChange(nullptr);
  vm_.setOnOrphanConflict(nullptr);
  reachability_->onChange = nullptr;
}

void AppState::setActAsDevice(bool value) {
  publishActAsDevice(value);
  updateKeepAwake();
}

void AppState::setRunState(RunState value) {
  publishRunState(value);
  updateKeepAwake();
}

void AppState::updateKeepAwake() {
  // For example, with actAsDevice true and runState error, hosting is still held; only paused, or
  // not acting as a device, releases it.
  power_->setHosting(actAsDevice_ && runState_ != RunState::paused);
  power_->reevaluate();
}

void AppState::setAccountUiMode(UiMode mode) {
  // This early return skips rewriting the setting when nothing changed.
  if (mode == accountUiMode_) return;
  publishAccountUiMode(mode);
  (void)env_.defaults.set(kAccountUiModeKey, std::string(rawValue(mode)));
}

// The setting is written or removed on every call, even when the publish step finds no change.
void AppState::setUiModeOverride(std::optional<UiMode> mode) {
  publishUiModeOverride(mode);
  if (mode) {
    (void)env_.defaults.set(kUiModeOverrideKey, std::string(rawValue(*mode)));
  } else {
    (void)env_.defaults.remove(kUiModeOverrideKey);
  }
}

void AppState::applyAgentState(const AgentManager::State& state) {
  setAgentState(state);
  switch (state.kind) {
    case AgentManager::State::stopped:
      // A stop never overrides paused, so a paused computer stays paused.
      if (runState_ != RunState::paused) setRunState(RunState::idle);
      break;
    case AgentManager::State::running:
      setRunState(RunState::serving);
      // A successful start clears the retry history used by scheduleAgentRetryIfHosting.
      recentAgentRetries.clear();
      break;
    case AgentManager::State::failed:
      // The message is recorded before the run state changes to error.
      setAgentError(state.message);
      setRunState(RunState::error);
      scheduleAgentRetryIfHosting();
      break;
  }
}

void AppState::applyVMState(const VMManager::State& state) {
  setVmState(state);
  switch (state.kind) {
    case VMManager::State::stopped:
      stopIngress();
      // Only a stop also stops the load monitor; a failure stops ingress alone.
      vmLoad_->stop();
      break;
    case VMManager::State::starting:
      setVmOrphanConflict(false);
      break;
    case VMManager::State::running:
      setVmOrphanConflict(false);
      // Once the VM runs, ingress, the agent's gateway and load sampling follow the reachability
      // probe.
      probeVMReachability();
      maybeStartIngress();
      maybeRefreshAgentGateway();
      vmLoad_->start();
      break;
    case VMManager::State::failed:
      stopIngress();
      break;
  }
}


}  // namespace tessal::app

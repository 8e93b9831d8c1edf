/*
 * Builds the step tables and the real services, and drives a run of the removal. run() starts
 * runSteps, which walks the mode's steps in order and passes over those already done or skipped.
 * runSteps turns each step's outcome into step and phase states, and writes or clears the removal
 * marker around the run. Every visible change goes through setPhase, setState or setDetail, which
 * emit changed() so the sheet's properties refresh. After each await, a Cancel token taken from
 * scope_ is checked before any member is touched.
 */
#include "AppState/account_removal.h"

#include <algorithm>

#include "Core/user_text.h"
#include "Models/traffic_format.h"
#include "Stack/agent_ipc_client.h"
#include "Stack/agent_manager.h"
#include "AppState/app_state.h"
#include "common/cleanpath.h"
#include "common/host_engine_socket.h"

namespace tessal::app::AccountRemoval {

namespace {

// The leaveAccount order; the shorter lists in stepsOf keep the same relative order.
constexpr Step kAllSteps[] = {Step::checkConnection, Step::removeFromAccount, Step::uninstallApps,
                              Step::removeAddresses, Step::stopHosting,       Step::deleteData,
                              Step::signOut};

// Has an entry for every step, including those outside the mode, so continueOffline can reset all
// of them at once.
std::map<Step, StepState> allPending() {
  std::map<Step, StepState> states;
  for (Step step : kAllSteps) states[step] = {};
  return states;
}

// Both count as finished: runSteps passes them over on a rerun, and progress counts each as a
// whole step.
bool finished(const StepState& state) {
  return state.kind == StepState::Kind::done || state.kind == StepState::Kind::skipped;
}

QString stateName(StepState::Kind kind) {
  switch (kind) {
    case StepState::Kind::pending: return "pending";
    case StepState::Kind::running: return "running";
    case StepState::Kind::done: return "done";
    case StepState::Kind::skipped: return "skipped";
    case StepState::Kind::failed: return "failed";
  }
  // Reached only for a value outside the enum's cases.
  return {};
}

QStringList toList(const std::vector<std::string>& items) {
  QStringList out;
  for (const auto& item : items) out << QString::fromStdString(item);
  return out;
}

}  // namespace

QString title(Step step) {
  switch (step) {
    case Step::checkConnection: return userText("Checking the connection");
    case Step::removeFromAccount: return userText("Removing this computer from your account");
    case Step::uninstallApps: return userText("Uninstalling apps");
    case Step::removeAddresses: return userText("Removing web addresses");
    case Step::stopHosting: return userText("Stopping hosting");
    case Step::deleteData: return userText("Deleting data on this computer");
    case Step::signOut: return userText("Signing out");
  }
  return {};
}

std::vector<Step> stepsOf(Mode mode) {
  switch (mode) {
    case Mode::leaveAccount: return {std::begin(kAllSteps), std::end(kAllSteps)};
    case Mode::leaveAccountOffline:
      return {Step::uninstallApps, Step::removeAddresses, Step::stopHosting, Step::deleteData, Step::signOut};
    case Mode::clearLeftovers: return {Step::stopHosting, Step::deleteData};
  }
  return {};
}

// agentConfig and runnerSocket go through cleanPath, while dockerSocket keeps the VM's path as
// given. readStore holds a copy of places and reads the store identity each time it is called, not
// now.
Services Services::forApp(AppState& app, OwnerAuthenticator& authenticator) {
  const Places& places = app.places();
  return {.authenticator = authenticator,
          .agentSocket = AgentIPCClient::defaultSocketPath(places),
          .dockerSocket = app.vm().dockerSocketPath(),
          .data = LocalHostingData(places),
          .processes = ProcessTable::system(),
          .agentConfig = cleanPath(AgentManager::configPath(places).string()),
          .runnerSocket = cleanPath(app.vm().dockerSocketPath()),
          .engineSocket = hostEngineSocket(),
          .readStore = [places] { return StoreIdentity::of(places); }};
}

// The engine count is a task that is not awaited, so the inventory may grow once the engine
// answers. A resumed procedure starts run() the same way, without waiting for it.
Procedure::Procedure(AppState& app, Mode mode, bool resume, Services services)
    : app_(app), services_(std::move(services)), mode_(mode), states_(allPending()), resumed_(resume) {
  refreshInventory();
  countEngineData(scope_.token());
  if (resume) run();
}

Procedure::~Procedure() = default;

StepState Procedure::state(Step step) const {
  auto found = states_.find(step);
  // A step missing from the map reads as pending.
  return found == states_.end() ? StepState{} : found->second;
}

void Procedure::refreshInventory() {
  Inventory next;
  if (mode_ != Mode::clearLeftovers) {
    for (const auto& instance : app_.instances()) next.apps.push_back(instance.shortName());
    for (const auto& domain : app_.domains()) next.addresses.push_back(domain.domain);
    std::ranges::sort(next.apps);
    std::ranges::sort(next.addresses);
  }
  // Data bytes are counted in every mode, including clearLeftovers, which lists no apps or
  // addresses.
  next.dataBytes = services_.data.allocatedBytes() + engineBytes_;
  // An unchanged inventory emits nothing, so repeated refreshes do not redraw the sheet.
  if (next == inventory_) return;
  inventory_ = std::move(next);
  emit changed();
}

double Procedure::progress() const {
  auto steps = stepsOf(mode_);
  if (steps.empty()) return 0;
  double count = 0;
  bool anyRunning = false;
  for (Step step : steps) {
    StepState s = state(step);
    if (finished(s)) count += 1;
    if (s.kind == StepState::Kind::running) anyRunning = true;
  }
  // Example: five offline steps, two done and one running, give (2 + 0.5) / 5 = 0.5.
  if (anyRunning) count += 0.5;
  return std::min(1.0, count / static_cast<double>(steps.size()));
}

bool Procedure::pastPointOfNoReturn() const {
  if (state(Step::removeFromAccount).kind == StepState::Kind::done) return true;
  // In leaveAccount mode, only a done removeFromAccount counts.
  if (mode_ == Mode::leaveAccount) return false;
  // In the other two modes only deleting the data can fail, and by then
  // hosting was stopped (and apps and addresses removed): this computer
  // has changed, so a failure is past the point too.
  return phase_.kind == Phase::Kind::running || phase_.kind == Phase::Kind::failed;
}

Task<void> Procedure::run() {
  if (running_) co_return;
  running_ = true;
  Cancel alive = scope_.token();
  co_await runSteps(alive);
  // running_ is left alone after a cancellation, since the procedure may already be gone.
  if (!alive.cancelled()) running_ = false;
}

Task<void> Procedure::runSteps(Cancel alive) {
  setPhase({Phase::Kind::running, {}});
  // The marker is written before the first step, so a restart during the run resumes it;
  // clearLeftovers never writes one.
  if (mode_ != Mode::clearLeftovers) RemovalMarker::write(app_.places(), mode_);
  for (Step step : stepsOf(mode_)) {
    if (finished(state(step))) continue;
    setState(step, {StepState::Kind::running, {}});
    StepResult result = co_await perform(step, alive);
    // A cancelled run leaves the step showing running and changes nothing more.
    if (alive.cancelled()) co_return;
    switch (result.outcome) {
      case Outcome::done: setState(step, {StepState::Kind::done, {}}); break;
      case Outcome::skipped: setState(step, {StepState::Kind::skipped, {}}); break;
      case Outcome::stopForOfflineChoice:
        setState(step, {StepState::Kind::failed, userText("No connection")});
        // The marker goes, so the next launch does not resume a run that is waiting for the
        // owner's offline choice.
        RemovalMarker::clear(app_.places());
        setPhase({Phase::Kind::offlineChoice, {}});
        co_return;
      case Outcome::failed:
        // The marker stays, so the next launch resumes the removal.
        setState(step, {StepState::Kind::failed, result.message, result.command});
        setPhase({Phase::Kind::failed, result.message, result.command});
        co_return;
    }
  }
  // Clears the last step's counted line before the finished phase is shown.
  setDetail({});
  RemovalMarker::clear(app_.places());
  setPhase({Phase::Kind::finished, {}});
}

Task<void> Procedure::confirmAndStart() {
  Cancel alive = scope_.token();
  // The problem from the last try is cleared before asking again, so the sheet shows only the
  // current attempt's result.
  if (!authProblem_.isEmpty()) {
    authProblem_.clear();
    emit changed();
  }
  OwnerAuthOutcome outcome = co_await services_.authenticator.authenticate(
      mode_ == Mode::clearLeftovers ? OwnerAuthAction::clearLeftovers : OwnerAuthAction::leaveAccount);
  if (alive.cancelled()) co_return;
  switch (outcome.kind) {
    // run() is awaited, so confirmThenTell's signal follows the end of the run.
    case OwnerAuthOutcome::Kind::authorised: co_await run(); break;
    case OwnerAuthOutcome::Kind::refused: break;
    case OwnerAuthOutcome::Kind::unavailable:
      authProblem_ = outcome.message;
      emit changed();
      break;
  }
}

Task<void> Procedure::confirmThenTell() {
  Cancel alive = scope_.token();
  co_await confirmAndStart();
  if (!alive.cancelled()) emit confirmationEnded();
}

Task<void> Procedure::continueOffline() {
  if (running_) co_return;
  // Switching mode and resetting every step to pending makes the offline run repeat all of its
  // steps, including those already done.
  mode_ = Mode::leaveAccountOffline;
  states_ = allPending();
  emit changed();
  co_await run();
}

void Procedure::cancel() {
  // Only a failed phase can drop the marker; a finished run has already cleared it itself.
  if (phase_.kind == Phase::Kind::failed && !pastPointOfNoReturn() && !resumed_) RemovalMarker::clear(app_.places());
}

void Procedure::setPhase(Phase phase) {
  // Equal phases emit nothing; setDetail follows the same rule.
  if (phase_ == phase) return;
  phase_ = std::move(phase);
  emit changed();
}

void Procedure::setState(Step step, StepState state) {
  states_[step] = std::move(state);
  emit changed();
}

void Procedure::setDetail(QString detail) {
  if (detail_ == detail) return;
  detail_ = std::move(detail);
  emit changed();
}

void Procedure::setCountedDetail(const std::string& item, size_t n, size_t m) {
  // Example: item "blog", n 2 and m 5 give "blog (2 of 5)" once the pattern is translated.
  setDetail(userText("%1 (%2 of %3)").arg(QString::fromStdString(item), QString::number(n), QString::number(m)));
}

QString Procedure::modeName() const { return QString::fromUtf8(rawValue(mode_)); }

QString Procedure::phaseName() const {
  switch (phase_.kind) {
    case Phase::Kind::confirm: return "confirm";
    case Phase::Kind::offlineChoice: return "offlineChoice";
    case Phase::Kind::running: return "running";
    case Phase::Kind::finished: return "finished";
    case Phase::Kind::failed: return "failed";
  }
  return {};
}

QVariantList Procedure::stepRows() const {
  QVariantList rows;
  for (Step step : stepsOf(mode_)) {
    StepState s = state(step);
    // Each row carries the step's integer value, its translated title and its state's name.
    rows << QVariantMap{{"step", static_cast<int>(step)},
                        {"title", title(step)},
                        {"state", stateName(s.kind)}};
  }
  return rows;
}

QStringList Procedure::apps() const { return toList(inventory_.apps); }
QStringList Procedure::addresses() const { return toList(inventory_.addresses); }

QString Procedure::dataSize() const {
  // A size under one byte shows an en dash instead.
  return inventory_.dataBytes >= 1 ? TrafficFormat::gigabytes(inventory_.dataBytes) : QString::fromUtf8("\u2013");
}

}  // namespace tessal::app::AccountRemoval

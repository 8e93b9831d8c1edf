// The removal's steps, each carried out in full: the agent's deletions, the
// wait for their containers, the stop of hosting, the local data and the
// sign-out.

#include <chrono>
#include <filesystem>

#include "Core/user_text.h"
#include "Models/traffic_format.h"
#include "Platform/docker_engine.h"
#include "Stack/agent_ipc_client.h"
#include "Stack/agent_manager.h"
#include "Stack/docker_api_client.h"
#include "Stack/orphan_vm_reaper.h"
#include "AppState/account_removal.h"
#include "AppState/app_state.h"

namespace tessal::app::AccountRemoval {

namespace {

using namespace std::chrono_literals;

// Carries out each step of an account removal as a coroutine that returns a StepResult, with
// perform choosing the step. Most steps check the Cancel token after their awaits and return done
// at once when it fires, leaving it to the caller to decide what a cancelled run means. The agent
// steps list entries over the agent's socket and then delete them one by one, ignoring each
// deletion's own result. uninstallApps then polls the container engine until the instance's
// containers are gone. stopHosting shuts the app's services down, ends every agent and waits for
// the VM. deleteData runs its disk and engine work off the UI thread.
constexpr int kContainerPolls = 30;
// Up to 30 listings, with a 2 s sleep after each one that still finds a container, so one
// instance's wait is capped at about 60 s of scheduler time.
constexpr auto kContainerPollGap = 2s;
// 20 looks 500 ms apart cap the wait for the VM to leave starting or running at 10 s.
constexpr int kVMLooks = 20;
constexpr auto kVMLookGap = 500ms;

// Checks only that the socket path exists. The error_code overload turns a filesystem error into
// false instead of an exception, and the callers then skip their step as if no agent were running.
bool agentIsThere(const std::string& socket) {
  std::error_code ec;
  return std::filesystem::exists(socket, ec);
}

// A VM that is still starting counts as up too, so it is waited for as well.
bool vmStillUp(const AppState& app) {
  auto kind = app.vmState().kind;
  return kind == VMManager::State::starting || kind == VMManager::State::running;
}

}  // namespace

Task<Procedure::StepResult> Procedure::perform(Step step, Cancel alive) {
  switch (step) {
    case Step::checkConnection: co_return co_await checkConnection(alive);
    case Step::removeFromAccount: co_return co_await removeFromAccount(alive);
    case Step::uninstallApps: co_return co_await uninstallApps(alive);
    case Step::removeAddresses: co_return co_await removeAddresses(alive);
    case Step::stopHosting: co_return co_await stopHosting(alive);
    case Step::deleteData: co_return co_await deleteData(alive);
    case Step::signOut: co_return signOut();
  }
  // Reached only for a Step value outside the listed cases, which then counts as done.
  co_return StepResult{Outcome::done, {}};
}

Task<Procedure::StepResult> Procedure::checkConnection(Cancel alive) {
  setDetail({});
  auto status = co_await app_.removalServerStatus();
  // A cancel while the status is being asked returns done without acting on the status.
  if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  switch (status) {
    case AppState::RemovalServerStatus::registered: break;
    // gone means the account no longer lists this computer, so removeFromAccount is marked skipped
    // before it would run.
    case AppState::RemovalServerStatus::gone: setState(Step::removeFromAccount, {StepState::Kind::skipped, {}}); break;
    case AppState::RemovalServerStatus::unknown:
      // A resumed removal already chose its way before the restart.
      if (resumed_) {
        AppState::RemovalError offline{AppState::RemovalError::Kind::offline, {}};
        co_return StepResult{Outcome::failed, offline.description()};
      }
      // A fresh run stops here so the user can choose the offline way.
      co_return StepResult{Outcome::stopForOfflineChoice, {}};
  }
  co_return StepResult{Outcome::done, {}};
}

Task<Procedure::StepResult> Procedure::removeFromAccount(Cancel) {
  // Cancel is not checked here: once the deletion has been sent, its outcome alone decides between
  // failed and done.
  auto deleted = co_await app_.removalDeleteDeviceOnServer();
  if (!deleted) co_return StepResult{Outcome::failed, deleted.error().description()};
  co_return StepResult{Outcome::done, {}};
}

Task<Procedure::StepResult> Procedure::uninstallApps(Cancel alive) {
  if (!agentIsThere(services_.agentSocket)) co_return StepResult{Outcome::skipped, {}};
  AgentIPCClient agent(app_.scheduler(), services_.agentSocket);
  auto listed = co_await agent.instances();
  // A failed or empty listing, or a cancel during it, makes the step skipped rather than failed.
  if (alive.cancelled() || !listed || listed->empty()) co_return StepResult{Outcome::skipped, {}};
  const auto instances = std::move(*listed);
  for (size_t i = 0; i < instances.size(); ++i) {
    // The detail reads like "blog (1 of 3)": the template id with its one-based position.
    setCountedDetail(instances[i].templateId, i + 1, instances.size());
    // A failed deletion is not the end: its containers are still waited for.
    (void)co_await agent.deleteInstance(instances[i].id);
    if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
    // The wait ends on its own when the listing fails, the containers are gone or 30 polls pass,
    // so it never fails the step.
    co_await waitUntilGone(instances[i].id, alive);
    if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  }
  co_return StepResult{Outcome::done, {}};
}

Task<Procedure::StepResult> Procedure::removeAddresses(Cancel alive) {
  if (!agentIsThere(services_.agentSocket)) co_return StepResult{Outcome::skipped, {}};
  AgentIPCClient agent(app_.scheduler(), services_.agentSocket);
  auto listed = co_await agent.domains();
  if (alive.cancelled() || !listed || listed->empty()) co_return StepResult{Outcome::skipped, {}};
  const auto domains = std::move(*listed);
  for (size_t i = 0; i < domains.size(); ++i) {
    setCountedDetail(domains[i].domain, i + 1, domains.size());
    (void)co_await agent.deleteBinding(domains[i].domain);
    if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
    (void)co_await agent.deleteDomain(domains[i].domain);
    if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  }
  co_return StepResult{Outcome::done, {}};
}

Task<void> Procedure::waitUntilGone(std::string instanceId, Cancel alive) {
  DockerAPIClient engine(app_.scheduler(), services_.dockerSocket);
  // Engine names carry a leading slash, so instance "blog" matches "/tessal-blog-web-1" but not
  // "/other-blog".
  const std::string prefix = "/tessal-" + instanceId;
  for (int poll = 0; poll < kContainerPolls; ++poll) {
    auto containers = co_await engine.containers();
    // A failed listing ends the wait as if nothing were left, so an unreachable engine costs one
    // request, not a minute.
    if (alive.cancelled() || !containers) co_return;
    bool left = std::ranges::any_of(*containers, [&](const DockerContainer& c) {
      return std::ranges::any_of(c.names, [&](const std::string& name) { return name.starts_with(prefix); });
    });
    if (!left) co_return;
    // The sleep takes the Cancel token, and the check right after it returns as soon as the run is
    // cancelled.
    co_await app_.scheduler().sleepFor(kContainerPollGap, alive);
    if (alive.cancelled()) co_return;
  }
}

Task<Procedure::StepResult> Procedure::stopHosting(Cancel alive) {
  setDetail({});
  // The app's own services stop first, ending with the awaited tunnel. The run state turns idle
  // only after that.
  app_.stopHostingPolling();
  app_.agent().stop();
  app_.stopIngress();
  app_.vm().stop();
  co_await app_.stopTunnel();
  if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  app_.setRunState(RunState::idle);
  app_.updateKeepAwake();
  // Every agent of this home, not only the app's own: one an earlier app
  // left running would hold the store open while it is deleted.
  auto config = services_.agentConfig;
  co_await AgentManager::endAgents(app_.scheduler(), services_.processes, std::move(config), alive);
  if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  // vmStillUp is checked before each 500 ms sleep. A VM that never reports a stop costs the full
  // 10 s, and the step then goes on regardless.
  for (int look = 0; look < kVMLooks && vmStillUp(app_); ++look) {
    co_await app_.scheduler().sleepFor(kVMLookGap, alive);
    if (alive.cancelled()) co_return StepResult{Outcome::done, {}};
  }
  auto socket = services_.runnerSocket;
  // Leftover VM processes on the runner socket are reaped after the wait, and the step is done
  // whatever happens there.
  co_await orphan_vm_reaper::reap(app_.scheduler(), services_.processes, std::nullopt, std::move(socket), alive);
  co_return StepResult{Outcome::done, {}};
}

Task<Procedure::StepResult> Procedure::deleteData(Cancel alive) {
  const auto bytes = inventory_.dataBytes;
  // The size is shown only when there is at least one byte. Zero leaves the detail empty.
  setDetail(bytes >= 1 ? TrafficFormat::gigabytes(bytes) : QString());
  // The data disk alone can take a while; the sheet keeps drawing meanwhile.
  // The engine's objects go first, chosen by the store's mark, which is
  // read from where its database lies. While some of them stay, so do the
  // folders, for the next try to find them.
  using Error = AppState::RemovalError;
  // The lambda captures copies of what it needs, because runOffThread runs it away from the
  // procedure's thread.
  auto work = [data = services_.data, socket = services_.engineSocket,
               read = services_.readStore]() -> std::optional<Error> {
    // When readStore is absent, a default StoreIdentity is used to pick the engine's objects.
    auto engine = StoreEngineObjects(socket, read ? read() : StoreIdentity{}).removeAll();
    // engineUnusable: the engine could not be used, so the folders are not touched and stay for
    // the next try.
    if (!engine) {
      return Error{.kind = Error::Kind::engineUnusable, .names = {}, .engine = engine.error(),
                   .engineUser = currentEngineUser()};
    }
    // When the engine reports nothing left, the folders are deleted and whatever of them remains
    // is reported. Otherwise the engine's leftover names become the remains and the folders stay.
    std::vector<std::string> remains = engine->empty() ? data.deleteAll() : std::move(*engine);
    if (remains.empty()) return std::nullopt;
    return Error{.kind = Error::Kind::dataRemains, .names = std::move(remains)};
  };
  std::optional<Error> error = co_await app_.scheduler().runOffThread(std::move(work));
  // A cancel counts as done here, and so does the absence of an error.
  if (alive.cancelled() || !error) co_return StepResult{Outcome::done, {}};
  // The error's command, if any, goes along as the result's third field, next to the description.
  co_return StepResult{Outcome::failed, error->description(), error->command()};
}

Task<void> Procedure::countEngineData(Cancel alive) {
  // With no engine socket there is nothing to count, and engineBytes_ keeps its value.
  if (services_.engineSocket.empty()) co_return;
  auto count = [socket = services_.engineSocket, read = services_.readStore] {
    return StoreEngineObjects(socket, read ? read() : StoreIdentity{}).bytes();
  };
  std::optional<std::int64_t> held = co_await app_.scheduler().runOffThread(std::move(count));
  // A cancel, or a count that came back empty, leaves engineBytes_ as it was. A count refreshes
  // the inventory.
  if (alive.cancelled() || !held) co_return;
  engineBytes_ = *held;
  refreshInventory();
}

Procedure::StepResult Procedure::signOut() {
  setDetail({});
  // The enrollment is forgotten while the data is kept, before signOut runs with its reason and
  // false.
  app_.forgetEnrollmentKeepingData();
  app_.signOut("account removed", false);
  return {Outcome::done, {}};
}

}  // namespace tessal::app::AccountRemoval

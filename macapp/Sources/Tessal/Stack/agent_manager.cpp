/*
 * Runs the agent as the app's own child: start releases any owned agent, ends leftover agents on
 * this home's configuration, checks the bundled binary, writes agent.yml and launches the process,
 * and each outcome reaches onStateChange through setState. The exit callback reports only the
 * child that is still process_, so ends of released children stay silent. Matching of leftover
 * agents, and the waiting end, go through stray_processes with the same match.
 */
#include "Stack/agent_manager.h"

#include <system_error>

#include "Platform/launchctl_program.h"
#include "Stack/stray_processes.h"
#include "common/atomic_file.h"
#include "common/cleanpath.h"

namespace tessal::app {

AgentManager::AgentManager(Places places, ProcessTable& table) : places_(std::move(places)), table_(table) {}

// Releases the child without going through stop, so onStateChange is not called while the manager
// goes away.
AgentManager::~AgentManager() { ChildProcess::release(std::move(process_)); }

void AgentManager::setState(State state) {
  state_ = std::move(state);
  if (onStateChange) onStateChange(state_);
}

std::vector<std::string> AgentManager::arguments(const Config& config, const std::string& configPath) {
  std::vector<std::string> args{"--config", configPath, "--log-level", "info"};
  if (!config.wireguardIP.empty()) args.insert(args.end(), {"--wireguard-ip", config.wireguardIP});
  if (config.dockerSocketPath) args.insert(args.end(), {"--docker-socket", *config.dockerSocketPath});
  if (config.hostGatewayIP && !config.hostGatewayIP->empty()) {
    args.insert(args.end(), {"--host-gateway", *config.hostGatewayIP});
  }
  return args;
}

std::filesystem::path AgentManager::configPath(const Places& places) { return places.appFolder() / "agent.yml"; }

// Both checks must hold: the process runs a program named tessal-agent, and its arguments give
// configPath after --config; a process whose arguments cannot be read is not counted.
bool AgentManager::isAgentOn(const ProcessTable& table, pid_t pid, const std::string& configPath) {
  if (!stray_processes::runs(table, pid, "tessal-agent")) return false;
  auto args = table.arguments(pid);
  return args && stray_processes::namesPath(*args, "--config", configPath);
}

namespace {

// Captures the path by value, so the match stays valid inside the waiting task of endAgents after
// the caller's string is gone.
stray_processes::Match agentOn(std::string configPath) {
  return [configPath = std::move(configPath)](const ProcessTable& table, pid_t pid) {
    return AgentManager::isAgentOn(table, pid, configPath);
  };
}

}  // namespace

// The owned child, if any, is the one spared; the path goes through cleanPath so it is in the
// normalised form isAgentOn compares against. The count of ended agents is not used.
void AgentManager::killStrayAgents() {
  std::optional<pid_t> owned;
  if (process_) owned = process_->pid();
  (void)stray_processes::terminate(table_, agentOn(cleanPath(configPath(places_).string())), owned);
}

Task<int> AgentManager::endAgents(Scheduler& scheduler, const ProcessTable& table, std::string configPath,
                                  Cancel cancel) {
  return stray_processes::end(scheduler, table, agentOn(std::move(configPath)), std::nullopt, std::move(cancel));
}

void AgentManager::start(const Config& config) {
  // Stopping first releases the old child and reports stopped, so a restart reports stopped and
  // then running.
  stop();
  killStrayAgents();
  auto binary = places_.bundleHelpers() / "tessal-agent";
  if (!isExecutableFile(binary)) {
    setState({State::failed, "Agent nicht im App-Bundle gefunden"});
    return;
  }
  auto folder = places_.ensureAppFolder();
  if (!folder) {
    setState({State::failed, "Agent-Config: " + folder.error().message()});
    return;
  }
  auto configPath = AgentManager::configPath(places_);
  // Created 0600 before its first byte: the file carries the install token.
  if (auto written = writeFileAtomic(configPath, agentConfigText(config, places_), 0600); !written) {
    setState({State::failed, "Agent-Config: " + written.error().message()});
    return;
  }
  // The agent drives the same launchctl the app reads its services through.
  ChildSpec spec{.executable = binary,
                 .arguments = arguments(config, configPath.string()),
                 .logFile = *folder / "agent.log",
                 .environment = {{std::string(kLaunchctlVariable), launchctlProgram(places_).string()}},
                 .endsWithApp = true};
  // The callback captures this; onExit ignores any child that is no longer process_, so a released
  // child that ends later changes nothing.
  auto child = ChildProcess::launch(spec, [this](ChildProcess& ended, int status) { onExit(ended, status); });
  if (!child) {
    setState({State::failed, child.error().message()});
    return;
  }
  process_ = std::move(*child);
  setState({State::running, {}});
}

void AgentManager::onExit(ChildProcess& ended, int status) {
  if (process_.get() != &ended) return;
  // The ended child may go now: its notifier is deleted later.
  process_.reset();
  // Every end of the owned child is a failure, exit code 0 included; status 3 gives "Agent beendet
  // (Code 3)".
  setState({State::failed, "Agent beendet (Code " + std::to_string(status) + ")"});
}

void AgentManager::stop() {
  ChildProcess::release(std::move(process_));
  // A second stop reports nothing, as the state is already stopped.
  if (state_.kind != State::stopped) setState({State::stopped, {}});
}

void AgentManager::resetState() {
  auto data = places_.agentDataFolder();
  // The database file and its -wal and -shm companions each go on their own; errors are ignored,
  // so a missing file or folder does not keep the others from being removed.
  for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
    std::error_code ec;
    std::filesystem::remove(data / name, ec);
  }
}

}  // namespace tessal::app

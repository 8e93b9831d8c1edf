#pragma once
// Owns the device agent as a child of the app that never outlives it:
// writes "agent.yml" (0600 from its creation: it carries the install
// token), ends this user's agents that an earlier app left running on this
// home's configuration, starts the bundle's agent with its output in
// "agent.log" and reports every state change to one observer. Main thread
// only; never restarts the agent by itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Stack/agent_config_file.h"
#include "Platform/child_process.h"
#include "Core/places.h"
#include "Core/scheduler.h"
#include "Platform/process_table.h"

namespace tessal::app {

class AgentManager {
 public:
  struct State {
    enum Kind { stopped, running, failed } kind = stopped;
    std::string message;  // for failed
    bool operator==(const State&) const = default;
  };
  using Config = AgentConfig;

  explicit AgentManager(Places places, ProcessTable& table = ProcessTable::system());
  ~AgentManager();

  void start(const Config& config);
  void stop();
  // Deletes the agent's store files; the caller stops the agent first.
  void resetState();

  const State& state() const { return state_; }
  std::function<void(const State&)> onStateChange;

  // The agent's command line after the program name.
  static std::vector<std::string> arguments(const Config& config, const std::string& configPath);
  // This home's configuration file, "agent.yml" in the app folder.
  static std::filesystem::path configPath(const Places& places);
  // A program named tessal-agent on the given configuration (--config;
  // configPath lexically normalised), wherever it lies.
  static bool isAgentOn(const ProcessTable& table, pid_t pid, const std::string& configPath);
  // SIGTERM to this user's agents on this home's configuration, the owned
  // one aside; does not wait.
  void killStrayAgents();
  // Ends this user's agents on the configuration (normalised), an owned one
  // too, and waits until they are gone, as stray_processes::end does; the
  // number found.
  static Task<int> endAgents(Scheduler& scheduler, const ProcessTable& table, std::string configPath, Cancel cancel);
  pid_t pid() const { return process_ ? process_->pid() : 0; }

 private:
  void setState(State state);
  void onExit(ChildProcess& ended, int status);

  Places places_;
  ProcessTable& table_;
  State state_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tessal::app

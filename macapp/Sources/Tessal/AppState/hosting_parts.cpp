/*
 * Wraps AgentManager and VMManager behind the HostingAgent and HostingVM interfaces, so AppState
 * drives the real child processes through the same calls that fakes answer in tests. Each wrapper
 * owns its manager by value and forwards every call unchanged; the state callbacks go into the
 * managers' public callback fields. systemHostingParts builds both from one Places, giving the VM
 * runner the relay socket as its Docker socket path.
 */
#include "AppState/hosting_parts.h"

#include "Stack/relay_socket.h"

namespace tessal::app {

namespace {

class ManagedAgent final : public HostingAgent {
 public:
  explicit ManagedAgent(const Places& places) : manager_(places) {}
  void start(const AgentManager::Config& config) override { manager_.start(config); }
  void stop() override { manager_.stop(); }
  void resetState() override { manager_.resetState(); }
  void setOnStateChange(std::function<void(const AgentManager::State&)> fn) override {
    // Assigned, not appended: a second call replaces the earlier callback.
    manager_.onStateChange = std::move(fn);
  }

 private:
  AgentManager manager_;
};

class ManagedVM final : public HostingVM {
 public:
  explicit ManagedVM(VMManager::Environment env) : manager_(std::move(env)) {}
  void start() override { manager_.start(); }
  void stop() override { manager_.stop(); }
  void reapOrphansAndStart() override { manager_.reapOrphansAndStart(); }
  std::string dockerSocketPath() const override { return manager_.dockerSocketPath(); }
  std::optional<std::string> hostGatewayIP() const override { return manager_.hostGatewayIP(); }
  std::optional<std::string> guestIPAddress() const override { return manager_.guestIPAddress(); }
  void setOnStateChange(std::function<void(const VMManager::State&)> fn) override {
    manager_.onStateChange = std::move(fn);
  }
  // Same rule as the state callback: only the latest function is kept.
  void setOnOrphanConflict(std::function<void()> fn) override { manager_.onOrphanConflict = std::move(fn); }

 private:
  VMManager manager_;
};

}  // namespace

HostingParts systemHostingParts(const Places& places, UserDefaults& defaults, Scheduler& scheduler) {
  VMManager::Environment env{.places = places, .defaults = defaults, .scheduler = scheduler};
  // Filled in after the designated initializer, from the same places the agent is built with.
  env.dockerSocketPath = relaySocketPath(places).string();
  return {std::make_unique<ManagedAgent>(places), std::make_unique<ManagedVM>(std::move(env))};
}

}  // namespace tessal::app

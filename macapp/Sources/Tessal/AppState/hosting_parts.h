#pragma once
// The two child processes of hosting as AppState sees them: what it starts,
// stops and reads. The app drives AgentManager and VMManager through these
// (systemHostingParts); state tests drive fakes that report states when
// told. Main thread only; the callbacks are called there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/places.h"
#include "Core/scheduler.h"
#include "Core/user_defaults.h"
#include "common/error.h"
#include "Stack/agent_manager.h"
#include "Stack/vm_manager.h"

namespace tessal::app {

class HostingAgent {
 public:
  virtual ~HostingAgent() = default;
  virtual void start(const AgentManager::Config& config) = 0;
  virtual void stop() = 0;
  virtual void resetState() = 0;
  virtual void setOnStateChange(std::function<void(const AgentManager::State&)> fn) = 0;
};

class HostingVM {
 public:
  virtual ~HostingVM() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Supervision: a start after ending leftover runners.
  virtual void reapOrphansAndStart() = 0;
  virtual std::string dockerSocketPath() const = 0;
  virtual std::optional<std::string> hostGatewayIP() const = 0;
  // Nothing of the runner's data disk, processors or memory: on this system
  // it reserves nothing and its disk holds nothing (the apps live in the
  // host's engine), so no view reads or changes them.
  // From the lease file; none while the guest has no lease.
  virtual std::optional<std::string> guestIPAddress() const = 0;
  virtual void setOnStateChange(std::function<void(const VMManager::State&)> fn) = 0;
  virtual void setOnOrphanConflict(std::function<void()> fn) = 0;
};

struct HostingParts {
  std::unique_ptr<HostingAgent> agent;
  std::unique_ptr<HostingVM> vm;
};

// The bundle's agent and VM runner; the runner's relay socket is
// relaySocketPath(places).
HostingParts systemHostingParts(const Places& places, UserDefaults& defaults, Scheduler& scheduler);

}  // namespace tessal::app

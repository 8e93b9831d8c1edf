#pragma once
// Stops and starts the store's containers in the host's engine: the apps
// and the ingress proxy, found as the removal finds them (by the store's
// mark, which the agent puts on its compose projects' containers too). On a Mac
// the VM's stop took every app with it; here the apps live in the host's
// engine, so Pause and Quit stop them by name and Resume or the next start
// brings them back. Nothing is removed, and containers of another store or
// with no mark are never touched.
//
// Blocking (one engine request per container, all at once): call off the
// main thread.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "Stack/store_engine_objects.h"

namespace tessal::app {

struct ContainerRun {
  bool engineAnswered = false;      // the container list came back
  std::vector<std::string> done;    // names stopped (or started)
  std::vector<std::string> failed;  // names the engine refused or did not answer for
  std::vector<std::string> leftForTheAgent;  // not started: a bound path is missing
};

class StoreContainers {
 public:
  // What an app gets to end by itself before the engine kills it.
  static constexpr std::chrono::seconds kGrace{5};

  StoreContainers(std::string engineSocket, StoreIdentity store);

  // Stops each running container of the store, all at once.
  ContainerRun stopRunning(std::chrono::seconds grace = kGrace, std::stop_token stop = {}) const;
  // Starts each container of the store that is not running, all at once;
  // one that binds a path of this computer that is not there (the agent's
  // socket before the agent runs) is left for the agent to start.
  ContainerRun startStopped(std::stop_token stop = {}) const;

 private:
  // `grace`: how long the engine may take over each request's own wait.
  ContainerRun each(bool running, const std::string& action, std::chrono::seconds grace, std::stop_token stop) const;

  std::string socket_;
  StoreIdentity store_;
};

}  // namespace tessal::app

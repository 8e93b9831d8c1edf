#pragma once
// The state of the local hosting stack that both overview pages read, taken
// from AppState at one moment, so their rules are pure functions of it.

#include <QString>
#include <optional>
#include <vector>

#include "Stack/agent_manager.h"
#include "Stack/vm_manager.h"
#include "AppState/app_state_types.h"
#include "AppState/derived_status.h"

namespace tessal::app {

struct StackStatus {
  bool isOnline = true;
  bool networkUp = true;  // a network path exists, whether or not Tessal's service answers
  AgentManager::State::Kind agent = AgentManager::State::stopped;
  // What the running agent's link says of the cloud: AppState::cloudTrouble.
  std::optional<CloudTrouble> cloud;
  bool tunnelConnected = false;  // up with a recent handshake
  QString tunnelNote;            // why not: AppState::tunnelNote
  // Another user's (or an earlier set-up's) tunnel or proxy holds this
  // computer's one: no restart here can free it.
  bool tunnelHeld = false;
  bool proxyHeld = false;
  // Caddy's words while the store's own proxy refused its configuration.
  QString proxyFailure;
  VMManager::State::Kind vm = VMManager::State::stopped;
  std::optional<EngineAccess> engine;  // why the failed runner could not use the engine
  bool ingressUp = false;      // the HTTPS forwarder
  bool ingressHTTPUp = false;  // the HTTP forwarder
  bool userKeyPinned = false;
  std::vector<HostingPart> brokenParts;
  bool actAsDevice = false;
  bool paused = false;
  bool restarting = false;
};

}  // namespace tessal::app

#pragma once
// States of AppState that the overview pages' tests start from.

#include "AppState/app_state.h"

namespace tessal::app::testing {

// Signed in, enrolled as "host" (device-1) with the key trusted, hosting and
// every part up.
inline void setAllUp(AppState& app) {
  app.setStatus(AuthStatus::signedIn);
  app.setEnrollment(MacEnrollment{"device-1", "host", "", "10.137.0.7", "", "127.0.0.1", 51820});
  app.setUserKeyPinned(true);
  app.publishActAsDevice(true);
  app.publishRunState(RunState::serving);
  app.setAgentState({AgentManager::State::running, ""});
  app.setTunnelUp(true);
  app.setTunnelLink(TunnelLink::connected);
  app.setVmState({VMManager::State::running, ""});
  app.setIngressUp(true);
  app.setIngressHTTPUp(true);
}

}  // namespace tessal::app::testing

/*
 * Turns the stack's status into the text the device page shows: a badge for the menu bar state and
 * a detail line for the VM, ingress, tunnel and agent. statusRows builds six rows in a fixed
 * order. For each row tied to a hosting part, it marks the row broken when that part is listed in
 * brokenParts. It offers a restart only when the computer acts as a device, is not paused, and the
 * part is neither held elsewhere nor refused.
 */
#include "Views/Home/device_page_rules.h"

#include <algorithm>

#include "Core/user_text.h"
#include "Design/tones.h"

namespace tessal::app {

// Every enum value returns inside the switch; the trailing {} is reached only by a value outside
// the enum.
StatusBadgeLook statusBadge(MenuBarStatus status) {
  switch (status) {
    case MenuBarStatus::attention: return {userText("Error"), BadgeTone::Bad};
    case MenuBarStatus::paused: return {userText("Paused"), BadgeTone::Warning};
    case MenuBarStatus::starting: return {userText("Starting up…"), BadgeTone::Warning};
    case MenuBarStatus::running: return {userText("Serving"), BadgeTone::Good};
    case MenuBarStatus::inactive: return {userText("Ready"), BadgeTone::Neutral};
  }
  return {};
}

// The engine's access problem replaces the text only for a failed VM. A usable or unknown engine
// falls through to the generic "Error".
QString vmDetail(VMManager::State::Kind vm, std::optional<EngineAccess> engine) {
  if (vm == VMManager::State::failed && engine) {
    switch (*engine) {
      case EngineAccess::notInstalled: return userText("Docker Engine not installed");
      case EngineAccess::notRunning: return userText("Docker Engine not running");
      case EngineAccess::noPermission: return userText("No access to Docker");
      case EngineAccess::usable: break;
    }
  }
  switch (vm) {
    case VMManager::State::stopped: return userText("Not connected");
    case VMManager::State::starting: return userText("Connecting…");
    case VMManager::State::running: return userText("Connected");
    case VMManager::State::failed: return userText("Error");
  }
  return {};
}

// Both up gives "Reachable", ingress up alone gives the no-certificates text, and ingress down
// gives "Off" whatever the state of HTTP.
QString ingressDetail(bool ingressUp, bool ingressHTTPUp) {
  if (ingressUp && ingressHTTPUp) return userText("Reachable");
  if (ingressUp) return userText("No certificates (HTTP is down)");
  return userText("Off");
}

QString tunnelDetail(const StackStatus& s) {
  if (s.tunnelConnected) return userText("Connected");
  // When the tunnel is not connected, a non-empty tunnel note is shown verbatim.
  return s.tunnelNote.isEmpty() ? userText("Not connected") : s.tunnelNote;
}

namespace {

// The agent's row: stopped, or running, and then whether the cloud refuses
// this computer or has not been reached for long.
QString onlineDetail(const StackStatus& s) {
  if (s.agent != AgentManager::State::running) return userText("Agent stopped");
  // A present cloud value means there is trouble with the cloud. With none, a running agent simply
  // reads as running.
  if (!s.cloud) return userText("Agent running");
  const int status = s.cloud->httpStatus;
  if (s.cloud->kind == CloudTrouble::Kind::refused) {
    return userText("The Tessal cloud refuses this computer (HTTP %1)").arg(status);
  }
  // A status of 0 means no answer at all. Otherwise the code is shown, so 503 gives "(it answers
  // HTTP 503)".
  return status == 0 ? userText("Can't reach the Tessal cloud")
                     : userText("Can't reach the Tessal cloud (it answers HTTP %1)").arg(status);
}

}  // namespace

std::vector<StatusRow> statusRows(const StackStatus& s) {
  const bool agentRunning = s.agent == AgentManager::State::running;
  // Rows in order: Internet, Online, tessal network, Hosting engine, Public ingress, Management
  // key. Only the first and last carry no hosting part. The ingress text checks a held proxy
  // first, then a proxy failure, then the ingress state.
  std::vector<StatusRow> rows{
      {userText("Internet"), s.isOnline,
       s.isOnline    ? userText("Connected")
       : s.networkUp ? userText("Network up, Tessal's service doesn't answer")
                     : userText("Offline, your apps are unreachable"),
       std::nullopt},
      {userText("Online"), agentRunning && !s.cloud, onlineDetail(s), HostingPart::agent},
      {userText("tessal network"), s.tunnelConnected, tunnelDetail(s), HostingPart::tunnel},
      {userText("Hosting engine"), s.vm == VMManager::State::running, vmDetail(s.vm, s.engine), HostingPart::vm},
      {userText("Public ingress"), s.ingressUp && s.ingressHTTPUp && !s.proxyHeld && s.proxyFailure.isEmpty(),
       s.proxyHeld                  ? userText("Another Tessal's web proxy holds the ports")
       : !s.proxyFailure.isEmpty() ? userText("The web proxy refused its configuration: %1").arg(s.proxyFailure)
                                   : ingressDetail(s.ingressUp, s.ingressHTTPUp),
       HostingPart::ingress},
      {userText("Management key"), s.userKeyPinned, s.userKeyPinned ? userText("Trusted") : userText("Not trusted"),
       std::nullopt}};
  for (StatusRow& row : rows) {
    // Rows without a part keep their default broken and restart flags.
    if (!row.part) continue;
    row.broken = std::ranges::find(s.brokenParts, *row.part) != s.brokenParts.end();
    // No restart frees what another user holds, nor lets a refused user in
    // where that takes a new login (the broken parts leave such a refusal
    // out), nor makes the cloud take the agent's refused credential.
    const bool held = (*row.part == HostingPart::tunnel && s.tunnelHeld) ||
                      (*row.part == HostingPart::ingress && s.proxyHeld);
    // A failed VM without Docker permission blocks a restart only while the VM is not listed as
    // broken. A broken VM still offers one.
    const bool refused = (*row.part == HostingPart::vm && s.vm == VMManager::State::failed &&
                          s.engine == EngineAccess::noPermission && !row.broken) ||
                         (*row.part == HostingPart::agent && s.cloud && s.cloud->kind == CloudTrouble::Kind::refused);
    // For example, a broken tunnel held by another user offers no restart, and neither does any
    // row while paused.
    row.offersRestart = s.actAsDevice && !s.paused && !held && !refused;
  }
  return rows;
}

}  // namespace tessal::app

/*
 * Rules for the simple home page. They pick one action from a fixed order of checks, give each
 * action its user-facing title, format an instance's display name and turn a StackStatus into six
 * pass/fail rows.
 */
#include "Views/Home/easy_home_rules.h"

#include "Core/user_text.h"

namespace tessal::app {

// The first matching check wins: an expired session beats broken parts, which beat a leftover
// engine, which beats Local Network. Only when none holds does paused choose Resume over Pause.
// For example, broken parts plus a leftover engine gives fixIt.
HomeAction homeAction(const HomeActionInputs& in) {
  if (in.sessionExpired) return HomeAction::signInAgain;
  if (in.hasBrokenParts) return HomeAction::fixIt;
  if (in.vmOrphanConflict) return HomeAction::restartEngine;
  if (in.localNetworkBlocked) return HomeAction::localNetworkSettings;
  return in.paused ? HomeAction::resume : HomeAction::pause;
}

QString homeActionTitle(HomeAction action) {
  switch (action) {
    case HomeAction::signInAgain: return userText("Sign in again");
    case HomeAction::fixIt: return userText("Fix it");
    case HomeAction::restartEngine: return userText("Stop it and retry");
    case HomeAction::localNetworkSettings: return userText("Open Local Network settings");
    case HomeAction::resume: return userText("Resume");
    case HomeAction::pause: return userText("Pause");
  }
  // Reached only for a value outside the enumerators; it yields an empty string.
  return {};
}

QString instanceDisplayName(const HostingInstance& instance) {
  const QString id = QString::fromStdString(instance.instanceId);
  // Equal ids give the bare id, e.g. "blog". Otherwise the result is "blog-a1b2c3 (blog)".
  if (instance.instanceId == instance.templateId) return id;
  return id + " (" + QString::fromStdString(instance.templateId) + ")";
}

// Each row reads one field only. The ingress row looks at ingressUp and ignores ingressHTTPUp, and
// the engine row counts only running as ok, so starting is not ok.
std::vector<TechnicalRow> technicalRows(const StackStatus& s) {
  return {{userText("Internet"), s.isOnline},
          {userText("Hosting agent"), s.agent == AgentManager::State::running},
          {userText("tessal network"), s.tunnelConnected},
          {userText("Hosting engine"), s.vm == VMManager::State::running},
          {userText("Reachable from internet"), s.ingressUp},
          {userText("Device key"), s.userKeyPinned}};
}

}  // namespace tessal::app

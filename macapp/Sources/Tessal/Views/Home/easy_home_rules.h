#pragma once
// The simple home page's rules: its one action, in its own order (not the
// verdict's), an instance's display name and the six technical rows.

#include <QString>
#include <vector>

#include "Models/hosting_instance.h"
#include "Views/Home/stack_status.h"

namespace tessal::app {

// In the order the rule tests them.
enum class HomeAction { signInAgain, fixIt, restartEngine, localNetworkSettings, resume, pause };

struct HomeActionInputs {
  bool sessionExpired = false;
  bool hasBrokenParts = false;
  bool vmOrphanConflict = false;
  bool localNetworkBlocked = false;
  bool paused = false;
};

HomeAction homeAction(const HomeActionInputs& in);
QString homeActionTitle(HomeAction action);
// Every action but Pause is drawn primary.
inline bool isPrimary(HomeAction action) { return action != HomeAction::pause; }
// Whether this system has the action's button: the Local Network settings
// have no counterpart here, so that rule holds with no button.
inline bool hasButton(HomeAction action) { return action != HomeAction::localNetworkSettings; }

// The instance id, with the template id in parentheses when they differ.
QString instanceDisplayName(const HostingInstance& instance);

struct TechnicalRow {
  QString title;
  bool ok = false;
};
std::vector<TechnicalRow> technicalRows(const StackStatus& s);

}  // namespace tessal::app

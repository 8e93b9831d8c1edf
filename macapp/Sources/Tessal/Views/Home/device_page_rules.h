#pragma once
// The device page's rules: the status badge and the six status rows with
// their details and restart buttons.

#include <QString>
#include <optional>
#include <vector>

#include "Views/Home/stack_status.h"
#include "AppState/derived_status.h"

namespace tessal::app {

struct StatusBadgeLook {
  QString text;
  int tone = 0;  // a BadgeTone of the kit
};
StatusBadgeLook statusBadge(MenuBarStatus status);

// The runner's state as what it is here: the app's connection to the
// host's engine ("Connected", "Connecting…", "Not connected", "Error").
QString vmDetail(VMManager::State::Kind vm, std::optional<EngineAccess> engine = std::nullopt);
QString ingressDetail(bool ingressUp, bool ingressHTTPUp);
// Connected, or why not (the tunnel's note), or "Not connected".
QString tunnelDetail(const StackStatus& s);

struct StatusRow {
  QString label;
  bool ok = false;
  QString detail;
  std::optional<HostingPart> part;
  // Its part is among the broken ones; rows without a part never are.
  bool broken = false;
  // Only rows with a part, on a device that is not paused.
  bool offersRestart = false;
};
std::vector<StatusRow> statusRows(const StackStatus& s);

}  // namespace tessal::app

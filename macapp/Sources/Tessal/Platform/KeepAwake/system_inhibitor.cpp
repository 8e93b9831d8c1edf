#include "Platform/KeepAwake/system_inhibitor.h"

#include <vector>

#include "Platform/KeepAwake/combined_inhibitor.h"
#include "Platform/KeepAwake/desktop_inhibitor.h"
#include "Platform/KeepAwake/recording_inhibitor.h"
#include "Platform/KeepAwake/systemd_inhibitor.h"

namespace tessal::app {

std::unique_ptr<Inhibitor> systemInhibitor() {
  std::vector<std::unique_ptr<Inhibitor>> parts;
  // A desktop that starts after the app still counts: the part watches the bus.
  if (auto bus = QDBusConnection::sessionBus(); bus.isConnected()) parts.push_back(std::make_unique<DesktopInhibitor>(bus));
  if (auto program = SystemdInhibitor::usableProgram()) parts.push_back(std::make_unique<SystemdInhibitor>(*program));
  if (parts.empty()) return std::make_unique<RecordingInhibitor>(/*keepsAwake=*/false);
  return std::make_unique<CombinedInhibitor>(std::move(parts));
}

}  // namespace tessal::app

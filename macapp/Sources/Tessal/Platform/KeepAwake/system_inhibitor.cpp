/*
 * Builds the machine's inhibitor from a desktop part on the session bus and a systemd-inhibit
 * part, combined into one.
 */
#include "Platform/KeepAwake/system_inhibitor.h"

#include <vector>

#include "Platform/KeepAwake/combined_inhibitor.h"
#include "Platform/KeepAwake/desktop_inhibitor.h"
#include "Platform/KeepAwake/systemd_inhibitor.h"

namespace tessal::app {

std::unique_ptr<Inhibitor> systemInhibitor() {
  // The no-argument form uses the session bus and whatever systemd-inhibit usableProgram finds,
  // possibly none.
  return systemInhibitor(QDBusConnection::sessionBus(), SystemdInhibitor::usableProgram());
}

std::unique_ptr<Inhibitor> systemInhibitor(QDBusConnection bus, std::optional<std::filesystem::path> logind,
                                           const std::filesystem::path& root) {
  std::vector<std::unique_ptr<Inhibitor>> parts;
  // A desktop that starts after the app still counts: the part watches the bus.
  parts.push_back(std::make_unique<DesktopInhibitor>(std::move(bus)));
  // The logind part waits up to three seconds for its holder's answer and reads logind's settings
  // under root.
  parts.push_back(std::make_unique<SystemdInhibitor>(std::move(logind), std::chrono::seconds(3), root));
  return std::make_unique<CombinedInhibitor>(std::move(parts));
}

}  // namespace tessal::app

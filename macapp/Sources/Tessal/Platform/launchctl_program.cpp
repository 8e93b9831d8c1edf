/*
 * Picks the launchctl path: a non-empty environment setting first, then the system path if it
 * exists, else the bundle's helper.
 */
#include "Platform/launchctl_program.h"

#include <cstdlib>
#include <string>

namespace tessal::app {

std::filesystem::path launchctlProgram(const Places& places, const std::filesystem::path& systemLaunchctl) {
  if (const char* chosen = std::getenv(std::string(kLaunchctlVariable).c_str()); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  std::error_code ec;
  // An error while checking counts as not existing.
  if (std::filesystem::exists(systemLaunchctl, ec)) return systemLaunchctl;
  return places.bundleHelpers() / "launchctl";
}

}  // namespace tessal::app

#pragma once
// The launchd command-line tool the app drives, and hands to the agent it
// starts so that both see the same services: TESSAL_LAUNCHCTL when set and
// not empty, else the system's "/bin/launchctl" where it exists, else the
// stand-in the bundle carries ("Contents/Helpers/launchctl").

#include <filesystem>
#include <string_view>

#include "Core/places.h"

namespace tessal::app {

inline constexpr std::string_view kLaunchctlVariable = "TESSAL_LAUNCHCTL";

// systemLaunchctl is a seam for tests; the app keeps the default.
std::filesystem::path launchctlProgram(const Places& places,
                                       const std::filesystem::path& systemLaunchctl = "/bin/launchctl");

}  // namespace tessal::app

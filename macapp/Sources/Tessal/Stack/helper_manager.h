#pragma once
// What the set-up and the permissions page ask of the root helper's
// registration: its name, registering it, and its state as a user text.

#include <QString>
#include <string_view>

#include "Stack/helper_registration.h"
#include "common/error.h"

namespace tessal::app::HelperManager {

// The helper's service label plus ".plist" (the name it is registered under).
inline constexpr std::string_view plistName = "tessalapp.helper.plist";

// `register` itself is a C++ keyword. Blocks while an administrator's
// password is asked for: callers run it off the main thread.
[[nodiscard]] Status registerHelper(const HelperRegistration& registration);

// "Not set up", "Active", "Approval required — an administrator's password
// for the installer", "Not found (check bundle/Contents/Helpers)" or
// "Unknown". Approving is typing an administrator's password when the
// installer asks for it; a missing helper program in the bundle's
// Contents/Helpers is what "not found" means here. As root nobody approves:
// that state then reads "Not on for this user yet — Grant access turns it
// on".
QString statusText(HelperServiceStatus status, bool asRoot = false);
QString statusText(const HelperRegistration& registration);

}  // namespace tessal::app::HelperManager

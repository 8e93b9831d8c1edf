/*
 * Thin free functions over a registration: registerHelper forwards to registerService, and
 * statusText maps a status, together with the root flag, to a user text.
 */
#include "Stack/helper_manager.h"

#include "Core/user_text.h"

namespace tessal::app::HelperManager {

Status registerHelper(const HelperRegistration& registration) { return registration.registerService(); }

QString statusText(HelperServiceStatus status, bool asRoot) {
  // As root "Grant access" runs the installer itself: nobody approves.
  if (status == HelperServiceStatus::requiresApproval && asRoot) {
    return userText("Not on for this user yet \u2014 Grant access turns it on");
  }
  switch (status) {
    case HelperServiceStatus::notRegistered:
      return userText("Not set up");
    case HelperServiceStatus::enabled:
      return userText("Active");
    case HelperServiceStatus::requiresApproval:
      return userText("Approval required \u2014 an administrator's password for the installer");
    case HelperServiceStatus::notFound:
      return userText("Not found (check bundle/Contents/Helpers)");
    case HelperServiceStatus::other:
      break;
  }
  // other breaks out to this, as would any value the switch does not name.
  return userText("Unknown");
}

QString statusText(const HelperRegistration& registration) {
  return statusText(registration.status(), registration.runsAsRoot());
}

}  // namespace tessal::app::HelperManager

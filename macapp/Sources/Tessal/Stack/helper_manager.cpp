#include "Stack/helper_manager.h"

#include "Core/user_text.h"

namespace tessal::app::HelperManager {

Status registerHelper(const HelperRegistration& registration) { return registration.registerService(); }

QString statusText(HelperServiceStatus status) {
  switch (status) {
    case HelperServiceStatus::notRegistered:
      return userText("Not set up");
    case HelperServiceStatus::enabled:
      return userText("Active");
    case HelperServiceStatus::requiresApproval:
      return userText("Approval required \u2014 System Settings \u203A Login Items & Extensions");
    case HelperServiceStatus::notFound:
      return userText("Not found (check bundle/signature)");
    case HelperServiceStatus::other:
      break;
  }
  return userText("Unknown");
}

QString statusText(const HelperRegistration& registration) { return statusText(registration.status()); }

}  // namespace tessal::app::HelperManager

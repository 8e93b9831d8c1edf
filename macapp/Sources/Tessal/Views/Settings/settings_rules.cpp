/*
 * Builds the version text with fallbacks: "1.4" with an empty build gives "1.4 (0)", and both
 * empty gives "dev (0)".
 */
#include "settings_rules.h"

namespace tessal::app {

QString appVersionText(const QString& shortVersion, const QString& build) {
  return (shortVersion.isEmpty() ? QStringLiteral("dev") : shortVersion) + " (" +
         (build.isEmpty() ? QStringLiteral("0") : build) + ")";
}

}  // namespace tessal::app

/*
 * Returns the build-time version and build macros as Qt strings.
 */
#include "Config/bundle_version.h"

namespace tessal::app {

QString bundleShortVersion() { return QStringLiteral(TESSAL_APP_VERSION); }

QString bundleVersion() { return QStringLiteral(TESSAL_APP_BUILD); }

}  // namespace tessal::app

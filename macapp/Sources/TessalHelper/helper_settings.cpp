/*
 * Builds the helper's settings from the real uid, letting non-empty environment variables replace
 * each path. Root gets a world-connectable socket with caller checks, and other users a private
 * socket without them.
 */
#include "macapp/Sources/TessalHelper/helper_settings.h"

#include <cstdlib>

#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/TessalHelper/caller_allow_list.h"

namespace tessal::helper {

namespace {

std::string fromEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so TESSAL_HELPER_SOCKET= falls back to the default.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

HelperSettings helperSettings(uid_t realUid) {
  namespace constants = helperkit::HelperConstants;
  HelperSettings s;
  s.runningAsRoot = realUid == 0;
  s.socketPath = fromEnv("TESSAL_HELPER_SOCKET", constants::socketPath(s.runningAsRoot));
  s.socketMode = s.runningAsRoot ? 0666 : 0600;
  s.enforceCaller = s.runningAsRoot;
  s.auditPath = fromEnv("TESSAL_HELPER_AUDIT_LOG",
                        s.runningAsRoot ? "/var/log/tessal/helper-audit.log" : "/tmp/tessal-helper-audit.log");
  s.callersPath = fromEnv("TESSAL_HELPER_CALLERS", kDefaultCallersPath);
  return s;
}

}  // namespace tessal::helper

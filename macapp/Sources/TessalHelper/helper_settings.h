#pragma once
// Where the helper listens, audits and reads its callers, chosen by the
// real user id. TESSAL_HELPER_SOCKET, TESSAL_HELPER_AUDIT_LOG and
// TESSAL_HELPER_CALLERS replace the paths (tests use them to stay away from
// the machine's own helper). The status command asks the socket a helper of
// the same user listens on: root never asks a path in the shared /tmp, where
// any user could serve an answer.

#include <sys/types.h>

#include <string>

namespace tessal::helper {

struct HelperSettings {
  bool runningAsRoot = false;
  std::string socketPath;  // "/var/run/tessal-helper.sock" as root, "/tmp/tessal-helper.sock" otherwise
  mode_t socketMode = 0600;  // 0666 as root, where every caller is checked
  bool enforceCaller = false;
  std::string auditPath;  // "/var/log/tessal/helper-audit.log" as root, "/tmp/tessal-helper-audit.log" otherwise
  std::string callersPath;  // "/etc/tessal/helper-callers"
};

HelperSettings helperSettings(uid_t realUid);

}  // namespace tessal::helper

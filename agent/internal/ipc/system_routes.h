#pragma once
// The agent's own administration: the audit tail, the status with the
// runtime settings (the one route here open to every local caller), the two
// settings that may be changed locally, and the host services.

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/request.h"

namespace tessal::ipc {

// GET /v1/admin/audit?n=: the newest n (1..1000, else 50) entries, newest first.
Response adminAuditTail(const Deps& d, Request& req);
// GET /v1/system/status
Response systemStatus(const Deps& d, Request& req);
// POST /v1/admin/system/settings {"key", "value"}: only "power_mode" and "security_mode".
Response adminSetSystemSetting(const Deps& d, Request& req);
// GET /v1/admin/systemd-services: {"services": list, null when none is loaded}
Response adminListSystemdServices(const Deps& d, Request& req);

// The "n" of the audit tail: 50 unless an integer in 1..1000.
int parseAuditTail(std::string_view text);

}  // namespace tessal::ipc

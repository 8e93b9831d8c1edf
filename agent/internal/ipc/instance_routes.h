#pragma once
// Administrative routes over the instances in the store. They change only
// the desired state and wake the reconciler, which does the work; changes
// are audited with the actor "tessalctl".

#include <chrono>

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/request.h"

namespace tessal::ipc {

inline constexpr size_t kUpsertBodyLimit = 1 << 20;
inline constexpr size_t kStateBodyLimit = 1024;

// GET /v1/admin/instances
Response adminListInstances(const Deps& d, Request& req);
// POST /v1/admin/instances
Response adminUpsertInstance(const Deps& d, Request& req);
// DELETE /v1/admin/instances/{id}[?hard=1]
Response adminDeleteInstance(const Deps& d, Request& req);
// POST /v1/admin/instances/{id}/state
Response adminSetInstanceState(const Deps& d, Request& req);
// POST /v1/admin/reconcile
Response adminTriggerReconcile(const Deps& d, Request& req);
// POST /v1/admin/instances/{id}/secret
Response adminIssueSecret(const Deps& d, Request& req);
// GET /v1/admin/instances/{id}/config-input
Response adminInstanceConfigInput(const Deps& d, Request& req);
// GET /v1/admin/instances/{id}/logs
Response adminInstanceLogs(const Deps& d, Request& req);

// The tail of the logs route: absent, empty or not a number gives 200;
// numbers are clamped to 1..5000.
int parseLogTail(std::string_view text);

// The logs route's bound on finding the container and reading its logs.
inline constexpr std::chrono::seconds kLogsDeadline{10};

}  // namespace tessal::ipc

#pragma once
// The local API's route table, in registration order.

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/router.h"

namespace tessal::ipc {

// `d` must outlive the router.
Router buildRouter(const Deps& d);

// GET /v1/health: {"ok": true, "ts": now in Unix seconds}.
Response handleHealth(const Deps& d, Request& req);

}  // namespace tessal::ipc

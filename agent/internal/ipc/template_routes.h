#pragma once
// Routes for the containers of installed templates. No administrative guard:
// the caller's instance secret ("Authorization: Bearer <secret>") alone says
// which instance it is, and a caller only ever addresses that instance.
// Nothing here is audited.

#include <string>

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/request.h"

namespace tessal::ipc {

inline constexpr size_t kTemplateBodyLimit = 1 << 20;

// The caller's instance id; "missing bearer token" or "invalid token".
[[nodiscard]] Result<std::string> requireTemplateAuth(const Deps& d, const Request& req);

// GET /v1/template/self
Response templateSelf(const Deps& d, Request& req);
// POST /v1/template/state
Response templateState(const Deps& d, Request& req);
// POST /v1/template/event
Response templateEvent(const Deps& d, Request& req);

}  // namespace tessal::ipc

#pragma once
// Administrative routes over the pinned user keys, whose signatures the
// agent accepts on signed changes. Pin and unpin are audited with the actor
// "tessalctl" and then call the user-keys callback (a reload of the
// signed-change verifier when the cloud link exists).

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/request.h"

namespace tessal::ipc {

inline constexpr size_t kUserKeyBodyLimit = 8192;

// GET /v1/admin/user-keys: {"keys": [{"label", "fingerprint"}], "count", "problems"?}
Response adminListUserKeys(const Deps& d, Request& req);
// POST /v1/admin/user-keys {"public_key": "ssh-ed25519 ..."}
Response adminPinUserKey(const Deps& d, Request& req);
// DELETE /v1/admin/user-keys {"fingerprint": "SHA256:..."}
Response adminUnpinUserKey(const Deps& d, Request& req);

}  // namespace tessal::ipc

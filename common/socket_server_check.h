#pragma once
// Who may serve a unix socket this process sends requests to: its own user
// or root. Another local user who bound the name first (a socket in a shared
// folder such as /tmp) would otherwise receive every request, secrets
// included.

#include <string_view>

#include "common/error.h"

namespace tessal {

inline constexpr Sentinel ErrForeignSocketServer{"unix socket served by another user"};

// Checks the server at the other end of a connected unix socket
// (SO_PEERCRED), before anything is sent on it. Errors: "unix socket <path>
// is served by uid <n>, not by this user (uid <m>) or root" (kind
// ErrForeignSocketServer); "getsockopt SO_PEERCRED <path>: <reason>".
[[nodiscard]] Status checkSocketServer(int connectedFd, std::string_view path);

}  // namespace tessal

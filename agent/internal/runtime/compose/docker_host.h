#pragma once
// The Docker host a docker command addresses, checked before the command
// runs, so that another local user who serves the socket never receives a
// compose project (secrets included) or a log request: a unix socket must be
// served by the agent's own user or root. The check connects once, reads the
// server's uid and sends nothing.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// The engine's socket when nothing names another.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// The host the tool would use: `configured` when not empty, else the agent's
// own DOCKER_HOST, else kDefaultDockerHost. A unix socket that nobody listens
// on passes (the tool then fails to reach it by itself); other schemes
// (tcp://, ssh://) pass as they are. Errors: those of checkSocketServer
// (socket_server_check.h), "dial unix <path>: connect: <reason>".
[[nodiscard]] Result<std::string> checkedDockerHost(std::string_view configured);

}  // namespace tessal::compose

#pragma once
// The Docker host a docker command addresses, checked before the command
// runs, so that another local user who serves the socket never receives a
// compose project (secrets included) or a log request: a unix socket must be
// served by the agent's own user or root. The check connects once, reads the
// server's uid and sends nothing. The tool then connects again by path, so
// the socket must also lie where no other user can swap it in between: in a
// folder of this user or root that no one else may write (/var/run, the
// app's private relay folder), reached through folders and links of this
// user or root that others may not write either, unless sticky (/tmp on the
// way to a private folder in it is fine; /tmp itself is not).

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// The engine's socket when nothing names another.
inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// The host the tool would use: `configured` when not empty, else the agent's
// own DOCKER_HOST, else kDefaultDockerHost. A unix socket that nobody listens
// on, in a folder as above, passes (the tool then fails to reach it by
// itself); other schemes
// (tcp://, ssh://) pass as they are. Errors: those of checkSocketServer
// (socket_server_check.h), "dial unix <path>: connect: <reason>",
// "unix socket <path>: folder <folder> may be written by other users",
// "unix socket <path>: folder|link <path> is owned by uid <n>, not by this
// user (uid <m>) or root", and "lstat|readlink <path>: <reason>".
[[nodiscard]] Result<std::string> checkedDockerHost(std::string_view configured);

}  // namespace tessal::compose

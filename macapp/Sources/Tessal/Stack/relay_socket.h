#pragma once
// The VM runner's relay of the guest's Docker API: one path for the runner
// the app starts (--docker-sock), the agent (docker.host in agent.yml) and
// the app's Docker client. It lies in a folder only this user may enter, so
// no other local user can bind its name first or connect to it: "tessal" in
// the user's runtime folder, else "run" in the app folder (itself 0700) when
// there is no runtime folder or the socket's path there would not fit in a
// unix socket address.

#include <cstddef>
#include <filesystem>
#include <string>

#include "Core/places.h"
#include "common/error.h"

namespace tessal::app {

// The longest socket path a unix address holds with its final NUL.
inline constexpr size_t kMaxSocketPathBytes = 103;

std::filesystem::path relaySocketPath(const Places& places);
// The same socket as the agent's "docker.host" names it.
std::string relayDockerHost(const Places& places);

// Makes the socket's folder before the runner binds in it, as a private
// folder (private_folder.h: 0700, ours, not a link; one of ours that others
// may enter is narrowed). Refused as well: a socket path that does not fit.
// Errors: "relay socket path too long (<n> bytes, at most 103): <path>", and
// those of makePrivateFolder.
[[nodiscard]] Status ensureRelayFolder(const std::filesystem::path& socket);

}  // namespace tessal::app

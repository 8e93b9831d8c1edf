#pragma once
// The VM runner's relay of the guest's Docker API: one path for the runner
// the app starts, the app's Docker client and the agent's configuration.

#include <string_view>

namespace tessal::app {

inline constexpr std::string_view kRelaySocketPath = "/tmp/tessal-docker.sock";
// The same socket as the agent's "docker.host" names it.
inline constexpr std::string_view kRelayDockerHost = "unix:///tmp/tessal-docker.sock";
static_assert(kRelayDockerHost.substr(sizeof("unix://") - 1) == kRelaySocketPath);

}  // namespace tessal::app

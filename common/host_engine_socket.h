#pragma once
// The host's Docker engine, which stands in for the VM's: the socket the VM
// runner relays to, and the one the app reaches directly once the runner is
// gone (deleting a store's engine objects). TESSAL_VM_ENGINE_SOCKET names it
// when set and not empty.

#include <string>
#include <string_view>

namespace tessal {

inline constexpr std::string_view kDefaultHostEngineSocket = "/var/run/docker.sock";

std::string hostEngineSocket();

}  // namespace tessal

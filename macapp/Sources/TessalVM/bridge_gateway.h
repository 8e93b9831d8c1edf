#pragma once
// The gateway of Docker's default bridge network: under passthrough the
// guest's address is the host's side of that bridge.

#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/runtime/container/engine_client.h"
#include "common/error.h"

namespace tessal::vm {

// The first IPv4 gateway in the answer's "IPAM"."Config" list; an entry
// with a subnet and no gateway gives the subnet's first host address.
[[nodiscard]] Result<std::string> parseBridgeGateway(std::string_view inspectBody);

// GET /networks/bridge in the engine's API version, then parseBridgeGateway.
[[nodiscard]] Result<std::string> bridgeGateway(container::EngineClient& engine, std::stop_token stop);

}  // namespace tessal::vm

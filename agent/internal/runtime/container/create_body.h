#pragma once
// The body of the Engine API's container-creation request for an instance:
// image, command, sorted environment, the managed labels, published ports,
// bind strings, network and the "unless-stopped" restart policy. Nothing
// else (no DNS, user, entry point, limits or health check) is sent.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/spec.h"
#include "agent/internal/runtime/container/store_mark.h"

namespace tessal::container {

inline constexpr std::string_view kLabelInstance = "tessal.instance.id";
inline constexpr std::string_view kLabelTemplate = "tessal.template.id";
inline constexpr std::string_view kLabelConfigHash = "tessal.config.hash";

// The container name of an instance: "tessal-<instance id>".
std::string containerName(std::string_view instanceId);

// Members in the order Image, Cmd, Env, Labels, ExposedPorts, HostConfig,
// NetworkingConfig; optional ones left out when empty. Spec labels whose key
// begins "tessal." are dropped; of two ports with the same container port
// the later host port wins. The agent's own labels are OwnLabels(storeMark,
// testRun): an empty store mark leaves "tessal.store" out.
nlohmann::ordered_json createBody(const Spec& spec, std::string_view instanceId, std::string_view templateId,
                                  std::string_view configHash, std::string_view storeMark,
                                  const std::vector<std::string>& binds, std::string_view testRun = {});

}  // namespace tessal::container

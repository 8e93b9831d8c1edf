#pragma once
// The agent's configuration file "agent.yml" as the app writes it: fixed
// lines, two-space keys, every text a double-quoted scalar, no final line
// feed. The docker section is there only when the bundle carries an
// executable docker tool; the proxy's publish address only with a host
// gateway; the proxy's image only when TESSAL_PROXY_IMAGE names one.

#include <optional>
#include <string>

#include "Core/places.h"

namespace tessal::app {

struct AgentConfig {
  std::string apiBaseURL;
  std::string deviceId;
  std::string installToken;
  std::string wireguardIP;
  std::string registryURL;
  std::optional<std::string> dockerSocketPath;
  std::optional<std::string> hostGatewayIP;
};

std::string agentConfigText(const AgentConfig& config, const Places& places);

// "Contents/Helpers/docker" when it is an executable file.
bool bundleHasDockerTool(const Places& places);

}  // namespace tessal::app

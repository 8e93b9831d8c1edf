#include "Stack/agent_config_file.h"

#include <cstdlib>

#include "Platform/child_process.h"
#include "Stack/relay_socket.h"
#include "Stack/yaml_quote.h"

namespace tessal::app {

bool bundleHasDockerTool(const Places& places) { return isExecutableFile(places.bundleHelpers() / "docker"); }

std::string agentConfigText(const AgentConfig& config, const Places& places) {
  auto data = places.agentDataFolder();
  std::string text;
  auto line = [&text](const std::string& l) {
    if (!text.empty()) text += '\n';
    text += l;
  };
  auto quoted = [&line](const char* key, const std::string& value) { line(std::string("  ") + key + ": " + yamlQuoted(value)); };
  line("server:");
  quoted("url", config.apiBaseURL);
  quoted("deviceId", config.deviceId);
  quoted("authToken", config.installToken);
  line("registry:");
  quoted("url", config.registryURL);
  line("paths:");
  quoted("caddyConfig", (data / "caddy/config").string());
  quoted("caddyData", (data / "caddy/data").string());
  quoted("composeRoot", (data / "compose").string());
  line("ingress:");
  line("  disabled: false");
  line("  containerized: true");
  line("  httpPort: 8080");
  line("  httpsPort: 8443");
  // A proxy image other than the agent's pinned Caddy, for a machine that
  // makes its own (scripts/run, from the caddy scripts/setup fetches).
  if (const char* image = std::getenv("TESSAL_PROXY_IMAGE"); image != nullptr && *image != '\0') {
    quoted("image", image);
  }
  // The proxy's ports on the gateway alone: the forwarders hold the same
  // ports on the tunnel's address.
  if (config.hostGatewayIP && !config.hostGatewayIP->empty()) quoted("publishAddress", *config.hostGatewayIP);
  line("telemetry:");
  quoted("wireguardIp", config.wireguardIP);
  if (bundleHasDockerTool(places)) {
    line("docker:");
    quoted("bin", (places.bundleHelpers() / "docker").string());
    quoted("host", relayDockerHost(places));
    quoted("configDir", (places.bundleHelpers() / "docker-config").string());
  }
  return text;
}

}  // namespace tessal::app

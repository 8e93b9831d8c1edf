/*
 * Builds the Docker Engine container-create body for an instance: image, command, sorted
 * environment, labels in which the agent's own override the spec's, port exposure and bindings,
 * binds, network and a restart policy. containerName gives the matching name,
 * "tessal-<instanceId>".
 */
#include "agent/internal/runtime/container/create_body.h"

#include <algorithm>

namespace tessal::container {

using nlohmann::ordered_json;

std::string containerName(std::string_view instanceId) { return "tessal-" + std::string(instanceId); }

ordered_json createBody(const Spec& spec, std::string_view instanceId, std::string_view templateId,
                        std::string_view configHash, std::string_view storeMark,
                        const std::vector<std::string>& binds, std::string_view testRun) {
  ordered_json body = ordered_json::object();
  body["Image"] = spec.image;
  // An empty cmd is left out like a missing one, so the image's default command runs.
  if (spec.cmd && !spec.cmd->empty()) body["Cmd"] = *spec.cmd;

  if (!spec.env.empty()) {
    std::vector<std::string> env;
    env.reserve(spec.env.size());
    for (const auto& [key, value] : spec.env) env.push_back(key + "=" + value);
    std::sort(env.begin(), env.end());
    body["Env"] = env;
  }

  // Maps (labels, ports, endpoints) are written with their keys sorted.
  nlohmann::json labels = nlohmann::json::object();
  for (const auto& [key, value] : spec.labels) {
    // Spec labels under "tessal." are dropped. OwnLabels and the three fixed keys are then written
    // over the rest, so these keys come only from the agent.
    if (!key.starts_with("tessal.")) labels[key] = value;
  }
  labels.update(OwnLabels(storeMark, testRun));
  labels[std::string(kLabelInstance)] = instanceId;
  labels[std::string(kLabelTemplate)] = templateId;
  labels[std::string(kLabelConfigHash)] = configHash;
  body["Labels"] = labels;

  nlohmann::json exposed = nlohmann::json::object();
  nlohmann::json portBindings = nlohmann::json::object();
  if (spec.ports) {
    for (const PortMap& port : *spec.ports) {
      // Only TCP is published: container port 80 becomes the key "80/tcp". A second mapping of the
      // same container port overwrites the first one's binding.
      std::string key = std::to_string(port.container) + "/tcp";
      exposed[key] = nlohmann::json::object();
      ordered_json binding = ordered_json::object();
      binding["HostIp"] = "0.0.0.0";
      binding["HostPort"] = std::to_string(port.host);
      portBindings[key] = nlohmann::json::array({nlohmann::json(binding)});
    }
  }
  if (!exposed.empty()) body["ExposedPorts"] = exposed;

  ordered_json hostConfig = ordered_json::object();
  if (!binds.empty()) hostConfig["Binds"] = binds;
  if (!portBindings.empty()) hostConfig["PortBindings"] = portBindings;
  if (!spec.network.empty()) hostConfig["NetworkMode"] = spec.network;
  // The restart policy is always set, whatever the spec holds.
  hostConfig["RestartPolicy"] = ordered_json{{"Name", "unless-stopped"}};
  body["HostConfig"] = hostConfig;

  if (!spec.network.empty()) {
    nlohmann::json endpoints = nlohmann::json::object();
    // An empty endpoint entry attaches the container to the network also named in NetworkMode,
    // with default settings.
    endpoints[spec.network] = nlohmann::json::object();
    body["NetworkingConfig"] = ordered_json{{"EndpointsConfig", endpoints}};
  }
  return body;
}

}  // namespace tessal::container

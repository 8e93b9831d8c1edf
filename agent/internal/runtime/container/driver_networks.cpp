// Networks of the driver: the ingress network and spec networks, and
// connecting containers to them.
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>

#include "agent/internal/runtime/container/create_body.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/json.h"

namespace tessal::container {

Status Driver::EnsureNetwork(std::stop_token stop, std::string_view name) {
  if (name.empty()) return fail("network name required");
  unixhttp::Request inspect;
  inspect.target = "/networks/" + unixhttp::escapePathSegment(name);
  auto found = engine_.send(inspect, stop);
  if (!found) return fail(wrap("inspect network", found.error()));
  if (found->status == 200) return {};
  if (found->status != 404) return fail(engineAnswer(fmt::format("inspect network: status {}", found->status)));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Driver"] = "bridge";
  // Found by the mark when the store's hosting data is deleted; a network
  // another store's containers are attached to is then left to them.
  body["Labels"] = ownLabels();
  body["Name"] = name;
  // Engines before API 1.44 otherwise create a second network of the same
  // name when two callers race between the inspection and the creation.
  body["CheckDuplicate"] = true;
  unixhttp::Request create;
  create.method = "POST";
  create.target = "/networks/create";
  create.body = json::encode(body);
  auto created = engine_.send(create, std::move(stop));
  if (!created) return fail(wrap("create network", created.error()));
  if (created->status < 300 || created->status == 409) return {};
  return fail(engineAnswer(fmt::format("create network {}: {}", created->status, created->body)));
}

Status Driver::ConnectContainerToNetwork(std::stop_token stop, std::string_view container, std::string_view network) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Container"] = container;
  unixhttp::Request request;
  request.method = "POST";
  request.target = "/networks/" + unixhttp::escapePathSegment(network) + "/connect";
  request.body = json::encode(body);
  auto response = engine_.send(request, std::move(stop));
  if (!response) return fail(response.error());
  if (response->status == 200 || response->status == 204) return {};
  if (response->status == 403 && response->body.find("already exists") != std::string::npos) return {};
  return fail(engineAnswer(
      fmt::format("connect {} \u2192 {}: {} {}", container, network, response->status, response->body)));
}

}  // namespace tessal::container

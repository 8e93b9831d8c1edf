// Named volumes of the driver's containers. A template mounts only volumes
// of its own store: one the driver makes now, before the container (the
// engine would make a missing one itself, unlabelled), with the store's
// mark, or one that already carries that mark. Any other existing volume
// may hold a user's data, another store's, or the proxy's keys; and a name
// in the agent's own namespace ("tessal-...") is the agent's, whatever it
// carries. Either is the instance's error, naming the volume.
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>

#include <set>

#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/json.h"

namespace tessal::container {
namespace {

// Every engine object the agent names for itself begins so: its proxy and
// the proxy's volume, its networks, instance containers and compose projects.
constexpr std::string_view kAgentNamespace = "tessal-";

}  // namespace

Status Driver::ensureVolumes(std::stop_token stop, const std::vector<VolumeMount>& mounts) {
  std::set<std::string> done;
  for (const VolumeMount& mount : mounts) {
    // Bind mounts and the agent's own socket are paths, not volumes.
    if (mount.agentManaged || mount.source.empty() || mount.source.starts_with('/')) continue;
    if (!done.insert(mount.source).second) continue;
    if (mount.source.starts_with(kAgentNamespace)) {
      return fail(fmt::format("volume {} is the agent's own: a template mounts only volumes of its store",
                              quote(mount.source)));
    }

    unixhttp::Request inspect;
    inspect.target = "/volumes/" + unixhttp::escapePathSegment(mount.source);
    auto found = engine_.send(inspect, stop);
    if (!found) return fail(wrap(fmt::format("inspect volume {}", quote(mount.source)), found.error()));
    if (found->status == 200) {
      if (auto ok = ownVolume(mount.source, found->body); !ok) return ok;
      continue;
    }
    if (found->status != 404) {
      return fail(engineAnswer(fmt::format("inspect volume {}: {} {}", quote(mount.source), found->status, found->body)));
    }

    auto created = createMarkedVolume(stop, mount.source);
    if (!created) return fail(created.error());
    if (auto ok = ownVolume(mount.source, *created); !ok) return ok;
  }
  return {};
}

Result<std::string> Driver::createMarkedVolume(std::stop_token stop, const std::string& name) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Name"] = name;
  body["Labels"] = ownLabels();
  unixhttp::Request create;
  create.method = "POST";
  create.target = "/volumes/create";
  create.body = json::encode(body);
  auto created = engine_.send(create, std::move(stop));
  if (!created) return fail(wrap(fmt::format("create volume {}", quote(name)), created.error()));
  if (created->status >= 300) {
    return fail(engineAnswer(fmt::format("create volume {}: {} {}", quote(name), created->status, created->body)));
  }
  return std::move(created->body);
}

Status Driver::ownVolume(const std::string& name, std::string_view inspection) const {
  std::map<std::string, std::string> labels;
  if (auto doc = json::parse(inspection); doc && doc->is_object()) {
    if (auto found = json::getStringMap(*doc, "Labels"); found && *found) labels = std::move(**found);
  }
  if (CarriesOwnLabels(labels, mark_)) return {};
  return fail(fmt::format("volume {} exists without this store's mark: a template mounts only volumes of its store",
                          quote(name)));
}

}  // namespace tessal::container

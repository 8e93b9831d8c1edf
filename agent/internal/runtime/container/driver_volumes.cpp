// Named volumes of the driver's containers. The engine would make a missing
// one itself, unlabelled, when the container is created; the driver makes it
// first with the store's mark, so that deleting the store's hosting data
// knows it for the store's. A volume that exists already is the user's (or
// another store's) as far as anyone can tell: it is mounted as the template
// asks and never relabelled.
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>

#include <set>

#include "agent/internal/runtime/container/engine_answer.h"
#include "common/json.h"

namespace tessal::container {

Status Driver::ensureVolumes(std::stop_token stop, const std::vector<VolumeMount>& mounts) {
  std::set<std::string> done;
  for (const VolumeMount& mount : mounts) {
    // Bind mounts and the agent's own socket are paths, not volumes.
    if (mount.agentManaged || mount.source.empty() || mount.source.starts_with('/')) continue;
    if (!done.insert(mount.source).second) continue;

    unixhttp::Request inspect;
    inspect.target = "/volumes/" + unixhttp::escapePathSegment(mount.source);
    auto found = engine_.send(inspect, stop);
    if (!found) return fail(wrap(fmt::format("inspect volume {}", quote(mount.source)), found.error()));
    if (found->status == 200) continue;
    if (found->status != 404) {
      return fail(engineAnswer(fmt::format("inspect volume {}: {} {}", quote(mount.source), found->status, found->body)));
    }

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["Name"] = mount.source;
    body["Labels"] = ownLabels();
    unixhttp::Request create;
    create.method = "POST";
    create.target = "/volumes/create";
    create.body = json::encode(body);
    // Made meanwhile by someone else: the engine answers with that volume
    // and leaves its labels as they are.
    auto created = engine_.send(create, stop);
    if (!created) return fail(wrap(fmt::format("create volume {}", quote(mount.source)), created.error()));
    if (created->status >= 300) {
      return fail(engineAnswer(fmt::format("create volume {}: {} {}", quote(mount.source), created->status, created->body)));
    }
  }
  return {};
}

}  // namespace tessal::container

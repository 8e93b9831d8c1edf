// The proxy's data volume (a containerized proxy's "/data"): the keys of
// every certificate it obtained. The engine would make it unlabelled when it
// creates the proxy; the agent makes it first with the store's mark, so that
// deleting the store's hosting data takes it along. Earlier versions let
// the engine make it: such a volume, without any mark, is replaced, since
// nothing would ever delete it and it may hold an authority with no name
// constraints. The engine refuses to delete a volume some other container
// mounts, and that refusal is returned as it is.
#include <fmt/format.h>

#include "agent/internal/ingress/manager.h"
#include "agent/internal/runtime/container/create_body.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/json.h"

namespace tessal::ingress {
namespace {

const std::string kVolume(kProxyVolume);

std::string labelOf(const nlohmann::ordered_json& volume, std::string_view key) {
  auto labels = volume.find("Labels");
  if (labels == volume.end() || !labels->is_object()) return "";
  auto value = labels->find(std::string(key));
  return value != labels->end() && value->is_string() ? value->get<std::string>() : "";
}

}  // namespace

Result<Manager::VolumeState> Manager::proxyVolumeState(const nlohmann::ordered_json& volume) const {
  const std::string mark = labelOf(volume, container::kLabelStore);
  if (mark == docker_.StoreMark() && labelOf(volume, container::kLabelManaged) == "1") return VolumeState::ours;
  if (!mark.empty()) return fail(container::ForeignVolumeText(kVolume));
  return VolumeState::earlier;
}

Result<Manager::VolumeState> Manager::inspectProxyVolume(std::stop_token stop) {
  unixhttp::Request inspect;
  inspect.target = "/volumes/" + kVolume;
  auto found = docker_.HTTP().send(inspect, std::move(stop));
  if (!found) return fail(wrap(fmt::format("inspect volume {}", quote(kVolume)), found.error()));
  if (found->status == 404) return VolumeState::missing;
  if (found->status != 200) {
    return fail(container::engineAnswer(
        fmt::format("inspect volume {}: {} {}", quote(kVolume), found->status, found->body)));
  }
  auto doc = json::parse(found->body);
  if (!doc) return fail(wrap(fmt::format("inspect volume {}", quote(kVolume)), doc.error()));
  return proxyVolumeState(*doc);
}

Status Manager::createProxyVolume(std::stop_token stop) {
  auto created = docker_.createMarkedVolume(std::move(stop), kVolume);
  if (!created) return fail(created.error());
  // One made meanwhile by someone else comes back as it is.
  auto doc = json::parse(*created);
  if (!doc) return fail(wrap(fmt::format("create volume {}", quote(kVolume)), doc.error()));
  auto state = proxyVolumeState(*doc);
  if (!state) return fail(state.error());
  if (*state != VolumeState::ours) {
    return fail(fmt::format("volume {} was made meanwhile without this store's mark", quote(kVolume)));
  }
  return {};
}

Status Manager::removeProxyVolume(std::stop_token stop) {
  unixhttp::Request remove;
  remove.method = "DELETE";
  remove.target = "/volumes/" + kVolume;
  auto answer = docker_.HTTP().send(remove, std::move(stop));
  if (!answer) return fail(wrap(fmt::format("remove volume {}", quote(kVolume)), answer.error()));
  if (answer->status != 204 && answer->status != 404) {
    return fail(container::engineAnswer(
        fmt::format("remove volume {}: {} {}", quote(kVolume), answer->status, answer->body)));
  }
  return {};
}

}  // namespace tessal::ingress

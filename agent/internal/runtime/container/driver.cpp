/*
 * Finds, lists, converges, removes and inspects the containers of single-container instances
 * through the Engine API. List and findByName both GET the engine's container list and decode it
 * with decodeContainerList into ListEntry values. List keeps entries by the managed label and the
 * store mark; findByName matches one exact name. Apply uses findByName to choose between leaving a
 * running container alone, restarting a stopped one, or removing and recreating it, and it
 * reclaims the old image only after the new container has started. Apply and Remove both check the
 * store mark and the instance label before they act on a container.
 */
#include "agent/internal/runtime/container/driver.h"

#include <fmt/format.h>

#include <cstdlib>

#include "agent/internal/diskcheck/diskcheck.h"
#include "agent/internal/instanceid/instance_id.h"
#include "agent/internal/runtime/container/config_hash.h"
#include "agent/internal/runtime/container/create_body.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/json.h"
#include "common/quote_meta.h"

namespace tessal::container {
namespace {

using nlohmann::ordered_json;

// One element of the engine's container list, holding only the fields List and findByName read. A
// missing or null field decodes to an empty value.
struct ListEntry {
  std::string id;
  std::vector<std::string> names;
  std::string state;
  std::map<std::string, std::string> labels;
  std::string imageId;
};

// Names a JSON value's kind for the decode error text: booleans are "bool", every number is
// "number", and any other kind uses nlohmann's type_name, so a string body reads "string".
std::string goKind(const ordered_json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return value.type_name();
}

// The container list answer: an array of objects, of which "Id", "Names",
// "State", "Labels" and "ImageID" are read.
Result<std::vector<ListEntry>> decodeContainerList(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  std::vector<ListEntry> entries;
  // A JSON null body is an empty list, not an error; any other non-array fails the whole decode.
  if (doc->is_null()) return entries;
  if (!doc->is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []container.listEntry", goKind(*doc)));
  }
  for (const ordered_json& element : *doc) {
    // The first element that is not an object, or that has a member of the wrong type, fails the
    // whole list, so no partial list is ever returned.
    if (auto ok = json::expectObject(element, "container.listEntry"); !ok) return fail(ok.error());
    ListEntry entry;
    auto id = json::getString(element, "Id");
    if (!id) return fail(id.error());
    auto names = json::getStringArray(element, "Names");
    if (!names) return fail(names.error());
    auto state = json::getString(element, "State");
    if (!state) return fail(state.error());
    auto labels = json::getStringMap(element, "Labels");
    if (!labels) return fail(labels.error());
    auto imageId = json::getString(element, "ImageID");
    if (!imageId) return fail(imageId.error());
    // The getters yield an empty optional for an absent or null member, and value_or turns that
    // into an empty string, vector or map.
    entry.id = id->value_or("");
    entry.names = names->value_or(std::vector<std::string>{});
    entry.state = state->value_or("");
    entry.labels = labels->value_or(std::map<std::string, std::string>{});
    entry.imageId = imageId->value_or("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Docker stores names with a leading slash, so "/tessal-abc" becomes "tessal-abc". Only the first
// name is used, and an empty list gives "".
std::string firstName(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string_view name = names.front();
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

// A missing label reads as "", so an absent label and an empty one compare the same in the
// ownership and hash checks.
std::string label(const std::map<std::string, std::string>& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? "" : it->second;
}

unixhttp::Request get(std::string target) {
  unixhttp::Request request;
  request.method = "GET";
  request.target = std::move(target);
  return request;
}

}  // namespace

// The engine client and the driver's logger both get the "docker" component. The test-run name is
// read once, here. prog_ starts at the no-op reporter, so progress() has a target before
// SetProgress is ever called.
Driver::Driver(std::string socketPath, std::string dataRoot, logging::Logger log, EngineTimeouts timeouts,
               std::string storeMark)
    : engine_(socketPath.empty() ? std::string(kDefaultDockerSocket) : std::move(socketPath), timeouts,
              log.component("docker")),
      dataRoot_(std::move(dataRoot)),
      log_(log.component("docker")),
      mark_(std::move(storeMark)),
      testRun_(TestRunName()),
      prog_(&progress::Nop()) {}

std::unique_ptr<Driver> Driver::New(std::string socketPath, std::string dataRoot, logging::Logger log,
                                    std::string storeMark) {
  // New always uses the default Engine API timeouts; only the constructor takes shorter ones.
  return std::make_unique<Driver>(std::move(socketPath), std::move(dataRoot), std::move(log), EngineTimeouts{},
                                  std::move(storeMark));
}

nlohmann::json Driver::ownLabels() const {
  return OwnLabels(mark_, testRun_);
}

// The pointer is stored atomically, and progress() loads it for each report, so operations already
// running switch to the new reporter at their next report.
void Driver::SetProgress(progress::Reporter* reporter) { prog_.store(&progress::OrNop(reporter)); }

Status Driver::Ping(std::stop_token stop) {
  auto response = engine_.ping(std::move(stop));
  if (!response) return fail(wrap("docker ping", response.error()));
  // Any status but 200 is an engine answer, while a transport failure is wrapped as it came.
  if (response->status != 200) return fail(engineAnswer(fmt::format("docker ping: unexpected status {}", response->status)));
  return {};
}

Result<std::vector<ManagedContainer>> Driver::List(std::stop_token stop) {
  // "all" includes stopped containers. The engine filters only on the managed label; the store
  // mark is then judged for each entry by OwnedBy.
  std::string query = unixhttp::buildQuery({{"all", "true"}, {"filters", R"({"label":["tessal.managed=1"]})"}});
  // Only listing goes through doWithRetry; every other request here is sent once.
  auto response = engine_.doWithRetry(get("/containers/json?" + query), std::move(stop));
  if (!response) return fail(wrap("list containers", response.error()));
  if (response->status != 200) return fail(engineAnswer(fmt::format("list containers: status {}", response->status)));
  auto entries = decodeContainerList(response->body);
  if (!entries) return fail(wrap("decode containers", entries.error()));
  std::vector<ManagedContainer> out;
  out.reserve(entries->size());
  for (const ListEntry& entry : *entries) {
    if (!OwnedBy(entry.labels, mark_)) continue;
    out.push_back(ManagedContainer{
        .ID = entry.id,
        .Name = firstName(entry.names),
        .State = entry.state,
        .InstanceID = label(entry.labels, kLabelInstance),
        .TemplateID = label(entry.labels, kLabelTemplate),
        .ConfigHash = label(entry.labels, kLabelConfigHash),
    });
  }
  return out;
}

Result<std::optional<Driver::ContainerSummary>> Driver::findByName(std::stop_token stop, std::string_view name) {
  // The engine matches names as a regular expression, so the name is escaped with quoteMeta and
  // anchored: "^/tessal-a$" does not match "/tessal-ab". The slash matches Docker's stored form.
  nlohmann::json filters = {{"name", nlohmann::json::array({"^/" + quoteMeta(name) + "$"})}};
  std::string query = unixhttp::buildQuery({{"all", "true"}, {"filters", json::encode(filters)}});
  auto response = engine_.send(get("/containers/json?" + query), std::move(stop));
  if (!response) return fail(wrap("find container", response.error()));
  if (response->status != 200) return fail(engineAnswer(fmt::format("find container: status {}", response->status)));
  auto entries = decodeContainerList(response->body);
  if (!entries) return fail(entries.error());
  // With no match the answer is nullopt. With several matches the first in Docker's order is used.
  if (entries->empty()) return std::nullopt;
  ListEntry& first = entries->front();
  return ContainerSummary{
      .ID = first.id,
      .Name = firstName(first.names),
      .State = first.state,
      .Labels = std::move(first.labels),
      .ImageID = first.imageId,
  };
}

Result<bool> Driver::Apply(std::stop_token stop, std::string_view instanceId, std::string_view templateId,
                           const Spec& spec) {
  // The id is validated before any request, so a malformed id never reaches the engine or the
  // workspace paths.
  if (auto valid = instanceid::Validate(instanceId); !valid) return fail(valid.error());
  // The new hash is compared with the existing container's config-hash label to decide whether it
  // can stay.
  std::string configHash = hash(spec);
  std::string name = containerName(instanceId);

  auto existing = findByName(stop, name);
  if (!existing) return fail(existing.error());
  std::string staleImage;
  if (*existing) {
    const ContainerSummary& found = **existing;
    // A container of this name with another store's mark is an error and is left untouched, never
    // replaced.
    if (!OwnedBy(found.Labels, mark_)) {
      return fail(ForeignContainerText(name));
    }
    // The name alone is not trusted: the container's instance label must also equal the id.
    if (label(found.Labels, kLabelInstance) != instanceId) {
      return fail(fmt::format("container {} is not this instance's", quote(name)));
    }
    std::string existingHash = label(found.Labels, kLabelConfigHash);
    // Same hash and running: nothing is changed, and false tells the caller nothing was created.
    if (existingHash == configHash && found.State == "running") return false;
    // Stopped with its configuration unchanged (the app's Pause or Quit, or
    // an engine that went away): started again as it is, so nothing written
    // in it is lost. Only one that will not start is made anew.
    if (existingHash == configHash && (found.State == "exited" || found.State == "created")) {
      progress().Report(instanceId, "starting", -1);
      // A failed start is not returned. Control falls through to the remove-and-recreate path
      // below.
      if (start(stop, name)) {
        log_.info("started stopped container", {{"instance", instanceId}, {"reason_state", found.State}});
        return true;
      }
    }
    log_.info("recreate container", {{"instance", instanceId},
                                     {"reason_state", found.State},
                                     {"hash_existing", existingHash},
                                     {"hash_new", configHash}});
    // The forced removal also deletes the container's anonymous volumes. A 404 counts as success.
    if (auto removed = removeContainer(stop, found.ID); !removed) {
      return fail(wrap("remove stale container", removed.error()));
    }
    // The old image id is kept so the image is reclaimed only after the new container is running,
    // when the new container still holds it if the spec uses the same image.
    staleImage = found.ImageID;
  }

  // The free-space floor comes from the spec in MiB and applies only when the image must be
  // pulled.
  if (auto pulled = pullIfMissing(stop, instanceId, spec.image, diskcheck::MiB(spec.minDiskMb)); !pulled) {
    return fail(wrap(fmt::format("pull image {}", spec.image), pulled.error()));
  }

  progress().Report(instanceId, "creating", -1);
  if (auto created = create(stop, name, instanceId, templateId, configHash, spec); !created) {
    return fail(wrap("create container", created.error()));
  }

  progress().Report(instanceId, "starting", -1);
  if (auto started = start(stop, name); !started) return fail(wrap("start container", started.error()));

  // Reclaiming happens only when an old container was replaced, and its outcome cannot fail Apply.
  if (existing->has_value()) reclaimImage(stop, staleImage);
  return true;
}

Result<bool> Driver::Remove(std::stop_token stop, std::string_view instanceId) {
  auto existing = findByName(stop, containerName(instanceId));
  if (!existing) return fail(existing.error());
  // No container, a foreign mark or another instance's label all return false without an error,
  // and nothing is removed.
  if (!*existing || !OwnedBy((*existing)->Labels, mark_) || label((*existing)->Labels, kLabelInstance) != instanceId) {
    return false;
  }
  if (auto removed = removeContainer(stop, (*existing)->ID); !removed) return fail(removed.error());
  // The image is reclaimed after the container is gone, so it no longer counts as in use by that
  // container.
  reclaimImage(stop, (*existing)->ImageID);
  return true;
}

Result<std::optional<ordered_json>> Driver::Inspect(std::stop_token stop, std::string_view name) {
  auto response = engine_.send(get("/containers/" + unixhttp::escapePathSegment(name) + "/json"), std::move(stop));
  if (!response) return fail(response.error());
  // A 404 means no such container, which is nullopt and not an error.
  if (response->status == 404) return std::nullopt;
  if (response->status != 200) {
    return fail(engineAnswer(fmt::format("inspect {}: {}", response->status, response->body)));
  }
  auto doc = json::parse(response->body);
  if (!doc) return fail(doc.error());
  if (auto ok = json::expectObject(*doc, "map[string]interface {}"); !ok) return fail(ok.error());
  if (doc->is_null()) return ordered_json::object();
  return std::optional<ordered_json>(std::move(*doc));
}

}  // namespace tessal::container

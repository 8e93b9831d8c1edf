#include "Stack/store_engine_objects.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/internal/ingress/proxy_refusal.h"
#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/runtime/container/engine_client.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/sha256_hex.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEngineName = "Docker engine";

std::string labelOf(const json& labels, const char* key) {
  if (!labels.is_object()) return {};
  auto found = labels.find(key);
  return found != labels.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string storeMarkOn(const json& object) {
  return labelOf(object.value("Labels", json()), std::string(container::kLabelStore).c_str());
}

std::map<std::string, std::string> stringLabels(const json& labels) {
  std::map<std::string, std::string> found;
  if (!labels.is_object()) return found;
  for (const auto& [key, value] : labels.items()) {
    if (value.is_string()) found[key] = value.get<std::string>();
  }
  return found;
}

// GET of a JSON answer; none unless the engine answers 200 with JSON.
std::optional<json> engineGet(container::EngineClient& engine, std::string target, std::stop_token stop) {
  unixhttp::Request request;
  request.target = std::move(target);
  auto answer = engine.send(request, std::move(stop));
  if (!answer || answer->status != 200) return std::nullopt;
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A DELETE; true when the object is gone (also when it was gone already) or
// when `keptIsFine` and the engine keeps it for someone else (in use).
bool engineDelete(container::EngineClient& engine, std::string target, bool keptIsFine, std::stop_token stop) {
  unixhttp::Request request;
  request.method = "DELETE";
  request.target = std::move(target);
  auto answer = engine.send(request, std::move(stop));
  if (!answer) return false;
  if (answer->status < 300 || answer->status == 404) return true;
  return keptIsFine && (answer->status == 403 || answer->status == 409);
}

std::string containerName(const json& container) {
  const json names = container.value("Names", json::array());
  if (names.is_array() && !names.empty() && names.front().is_string()) {
    std::string name = names.front().get<std::string>();
    return name.starts_with('/') ? name.substr(1) : name;
  }
  return container.value("Id", std::string()).substr(0, 12);
}

json arrayAt(const json& object, const char* key) {
  json value = object.is_object() ? object.value(key, json::array()) : json::array();
  return value.is_array() ? value : json::array();
}

// Each user of this computer other than this process's, with a home
// folder of its own (not "/"). User names and homes are readable by anyone.
void forEachOtherHome(const std::function<void(const std::string& user, const fs::path& home)>& visit) {
  ::setpwent();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    const fs::path home = fs::path(found->pw_dir ? found->pw_dir : "").lexically_normal();
    if (home.empty() || home == "/" || found->pw_uid == ::getuid()) continue;
    visit(found->pw_name, home);
  }
  ::endpwent();
}

// The user whose home folder holds one of the paths.
std::optional<std::string> otherHomeOwnerOf(const std::vector<std::string>& paths) {
  std::optional<std::string> owner;
  size_t longest = 0;
  forEachOtherHome([&](const std::string& user, const fs::path& home) {
    const std::string prefix = (home / "").string();
    for (const std::string& path : paths) {
      if (path.starts_with(prefix) && prefix.size() > longest) {
        longest = prefix.size();
        owner = user;
      }
    }
  });
  return owner;
}

// The mark the agent of a home folder gives its store. Another user's
// home is often closed (0700), so its path resolves only up to the home
// itself; the rest is taken as written, as the agent there finds it.
std::string storeMarkOfHome(const fs::path& home) {
  const fs::path db = Places(home, {}).agentDataFolder() / "agent.db";
  if (auto mark = container::StoreMarkOf(db)) return *mark;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(home, ec);
  return sha256Hex(((ec ? home : resolved) / db.lexically_relative(home)).string()).substr(0, 32);
}

// The host folders a container mounts ("<source>:<target>[:<mode>]" binds).
std::vector<std::string> boundHostPaths(const json& inspection) {
  std::vector<std::string> paths;
  const json host = inspection.value("HostConfig", json::object());
  const json binds = host.is_object() ? host.value("Binds", json::array()) : json::array();
  if (!binds.is_array()) return paths;
  for (const json& bind : binds) {
    if (!bind.is_string()) continue;
    const std::string text = bind.get<std::string>();
    if (text.starts_with("/")) paths.push_back(text.substr(0, text.find(':')));
  }
  return paths;
}

// The volume names a container mounts, and the networks it is attached
// to, running or not (by name; by id too once it has run).
void noteVolumesOf(const json& container, std::set<std::string>& into) {
  for (const json& mount : arrayAt(container, "Mounts")) {
    if (mount.is_object() && mount.value("Type", std::string()) == "volume") into.insert(mount.value("Name", std::string()));
  }
}
void noteNetworksOf(const json& container, std::set<std::string>& into) {
  const json settings = container.value("NetworkSettings", json::object());
  const json networks = settings.is_object() ? settings.value("Networks", json::object()) : json::object();
  if (!networks.is_object()) return;
  for (const auto& [name, endpoint] : networks.items()) {
    into.insert(name);
    if (endpoint.is_object()) into.insert(endpoint.value("NetworkID", std::string()));
  }
}

// What deleting the store's data takes, chosen from the engine's lists of
// containers, networks and volumes: the store's containers; its networks
// and volumes that no container outside the store is attached to or mounts.
// Everything else stays, whoever uses it.
struct StoreTakings {
  std::vector<json> containers, networks, volumes;
};

StoreTakings storeTakings(const StoreIdentity& store, const json& containers, const json& networks,
                          const json& volumes) {
  StoreTakings take;
  std::set<std::string> othersVolumes, othersNetworks;
  for (const json& c : containers) {
    if (!c.is_object()) continue;
    if (store.owns(c)) {
      take.containers.push_back(c);
    } else {
      noteVolumesOf(c, othersVolumes);
      noteNetworksOf(c, othersNetworks);
    }
  }
  othersNetworks.erase("");
  for (const json& n : networks) {
    if (!n.is_object() || !store.owns(n)) continue;
    if (othersNetworks.contains(n.value("Name", std::string())) || othersNetworks.contains(n.value("Id", std::string()))) continue;
    take.networks.push_back(n);
  }
  for (const json& v : volumes) {
    if (!v.is_object() || !store.owns(v) || othersVolumes.contains(v.value("Name", std::string()))) continue;
    take.volumes.push_back(v);
  }
  return take;
}

// With the proxy removed, its data volume may still carry another store's
// mark: the agent neither mounts it (it holds that store's authority) nor
// deletes it, so the web proxy stays held until the volume is gone too. An
// unmarked one is an earlier version's, which the agent replaces.
std::optional<StoreEngineObjects::ProxyHold> proxyVolumeHold(container::EngineClient& engine,
                                                             const std::string& mark,
                                                             std::optional<StoreEngineObjects::VolumeHolder>& known,
                                                             std::stop_token stop) {
  unixhttp::Request request;
  request.target = "/volumes/" + std::string(ingress::kProxyVolume);
  auto answer = engine.send(request, std::move(stop));
  if (answer && answer->status == 404) known.reset();
  if (!answer || answer->status != 200) return std::nullopt;
  const json volume = json::parse(answer->body, nullptr, false);
  if (!volume.is_object()) return std::nullopt;
  const std::string onIt = storeMarkOn(volume);
  if (onIt.empty() || onIt == mark) {
    known.reset();
    return std::nullopt;
  }
  auto holder = known && known->mark == onIt ? known->holder : otherHomeOfStoreMark(onIt);
  known = StoreEngineObjects::VolumeHolder{onIt, holder};
  return StoreEngineObjects::ProxyHold{container::ForeignVolumeText(ingress::kProxyVolume), std::move(holder), true,
                                      onIt};
}

}  // namespace

std::optional<std::string> otherHomeOfStoreMark(const std::string& mark) {
  std::optional<std::string> owner;
  forEachOtherHome([&](const std::string& user, const fs::path& home) {
    if (!owner && storeMarkOfHome(home) == mark) owner = user;
  });
  return owner;
}

bool StoreIdentity::owns(const json& object) const {
  const std::string onIt = storeMarkOn(object);
  return !onIt.empty() && onIt == mark;
}

StoreIdentity StoreIdentity::of(const Places& places) {
  StoreIdentity store;
  if (auto mark = container::StoreMarkOf(places.agentDataFolder() / "agent.db")) store.mark = *mark;
  return store;
}

StoreEngineObjects::StoreEngineObjects(std::string engineSocket, StoreIdentity store)
    : socket_(std::move(engineSocket)), store_(std::move(store)) {}

std::optional<std::int64_t> StoreEngineObjects::bytes(std::stop_token stop) const {
  container::EngineClient engine(socket_);
  auto usage = engineGet(engine, "/system/df", stop);
  if (!usage || !usage->is_object()) return std::nullopt;
  // What removeAll would delete, and nothing else.
  const StoreTakings take = storeTakings(store_, arrayAt(*usage, "Containers"), json::array(), arrayAt(*usage, "Volumes"));
  std::int64_t total = 0;
  for (const json& c : take.containers) {
    const json written = c.value("SizeRw", json());
    if (written.is_number_integer() && written.get<std::int64_t>() > 0) total += written.get<std::int64_t>();
  }
  for (const json& v : take.volumes) {
    const json data = v.value("UsageData", json::object());
    const json size = data.is_object() ? data.value("Size", json()) : json();
    // -1: the engine could not tell.
    if (size.is_number_integer() && size.get<std::int64_t>() > 0) total += size.get<std::int64_t>();
  }
  return total;
}

std::expected<std::vector<std::string>, EngineAccess> StoreEngineObjects::removeAll(std::stop_token stop) const {
  std::error_code ec;
  if (!fs::exists(socket_, ec)) return std::vector<std::string>{};
  container::EngineClient engine(socket_);
  auto containers = engineGet(engine, "/containers/json?all=1", stop);
  auto networks = engineGet(engine, "/networks", stop);
  auto volumes = engineGet(engine, "/volumes", stop);
  if (!containers || !containers->is_array() || !networks || !networks->is_array() || !volumes) {
    if (const EngineAccess access = checkEngine(socket_, engineInstalled()).access; access != EngineAccess::usable) {
      return std::unexpected(access);
    }
    return std::vector<std::string>{kEngineName};
  }
  const StoreTakings take = storeTakings(store_, *containers, *networks, arrayAt(*volumes, "Volumes"));

  std::vector<std::string> left;
  for (const json& c : take.containers) {
    const std::string id = c.value("Id", std::string());
    if (!engineDelete(engine, "/containers/" + unixhttp::escapePathSegment(id) + "?force=1&v=1", false, stop)) {
      left.push_back(containerName(c));
    }
  }
  // A container someone started meanwhile keeps the network or volume: the
  // engine refuses, and that is as it should be.
  for (const json& n : take.networks) {
    const std::string id = n.value("Id", std::string());
    if (!engineDelete(engine, "/networks/" + unixhttp::escapePathSegment(id), true, stop)) {
      left.push_back(n.value("Name", id));
    }
  }
  for (const json& v : take.volumes) {
    const std::string name = v.value("Name", std::string());
    if (!engineDelete(engine, "/volumes/" + unixhttp::escapePathSegment(name), true, stop)) left.push_back(name);
  }
  return left;
}

std::optional<std::string> StoreEngineObjects::proxyRefusal(std::stop_token stop) const {
  auto hold = proxyHold(nullptr, stop);
  if (!hold) return std::nullopt;
  return std::move(hold->refusal);
}

std::optional<std::string> StoreEngineObjects::proxyFailure(std::stop_token stop) const {
  container::EngineClient engine(socket_);
  auto refusal = ingress::proxyRefusal(engine, std::move(stop));
  return refusal ? *refusal : std::nullopt;
}

std::optional<StoreEngineObjects::ProxyHold> StoreEngineObjects::proxyHold(std::optional<VolumeHolder>* known,
                                                                           std::stop_token stop) const {
  container::EngineClient engine(socket_);
  auto proxy = engineGet(engine, "/containers/" + std::string(ingress::kProxyName) + "/json", stop);
  if (!proxy || !proxy->is_object()) {
    std::optional<VolumeHolder> none;
    return proxyVolumeHold(engine, store_.mark, known != nullptr ? *known : none, stop);
  }
  const json config = proxy->value("Config", json::object());
  if (container::OwnedBy(stringLabels(config.is_object() ? config.value("Labels", json()) : json()), store_.mark)) {
    return std::nullopt;
  }
  return ProxyHold{container::ForeignContainerText(ingress::kProxyName), otherHomeOwnerOf(boundHostPaths(*proxy))};
}

}  // namespace tessal::app

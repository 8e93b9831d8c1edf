#include "Stack/store_engine_objects.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/runtime/container/engine_client.h"
#include "agent/internal/runtime/container/store_mark.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kComposeProjectLabel = "com.docker.compose.project";
constexpr const char* kEngineName = "Docker engine";

// The agent's compose root and its file, as the agent's configuration names them.
constexpr const char* kComposeFolder = "compose";
constexpr const char* kComposeFile = "docker-compose.yml";

std::string labelOf(const json& labels, const char* key) {
  if (!labels.is_object()) return {};
  auto found = labels.find(key);
  return found != labels.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool ofStore(const json& object, const StoreIdentity& store) {
  const json labels = object.value("Labels", json());
  const std::string mark = labelOf(labels, std::string(container::kLabelStore).c_str());
  if (!store.mark.empty() && mark == store.mark) return true;
  const std::string project = labelOf(labels, kComposeProjectLabel);
  return !project.empty() && std::ranges::find(store.projects, project) != store.projects.end();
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

void collectVolumes(const json& container, std::set<std::string>& into) {
  const json mounts = container.value("Mounts", json::array());
  if (!mounts.is_array()) return;
  for (const json& mount : mounts) {
    if (mount.value("Type", std::string()) == "volume" && !mount.value("Name", std::string()).empty()) {
      into.insert(mount.value("Name", std::string()));
    }
  }
}

json arrayAt(const json& object, const char* key) {
  json value = object.is_object() ? object.value(key, json::array()) : json::array();
  return value.is_array() ? value : json::array();
}

// The user (other than this process's) whose home folder holds one of the
// paths. User names and homes are readable by anyone.
std::optional<std::string> otherHomeOwnerOf(const std::vector<std::string>& paths) {
  std::optional<std::string> owner;
  size_t longest = 0;
  ::setpwent();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    const fs::path home = fs::path(found->pw_dir ? found->pw_dir : "").lexically_normal();
    if (home.empty() || home == "/" || found->pw_uid == ::getuid()) continue;
    const std::string prefix = (home / "").string();
    for (const std::string& path : paths) {
      if (path.starts_with(prefix) && prefix.size() > longest) {
        longest = prefix.size();
        owner = found->pw_name;
      }
    }
  }
  ::endpwent();
  return owner;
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

}  // namespace

StoreIdentity StoreIdentity::of(const Places& places) {
  StoreIdentity store;
  const fs::path data = places.agentDataFolder();
  if (auto mark = container::StoreMarkOf(data / "agent.db")) store.mark = *mark;
  std::error_code ec;
  for (fs::directory_iterator it(data / kComposeFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    if (it->is_directory(entry) && fs::exists(it->path() / kComposeFile, entry)) {
      store.projects.push_back("tessal-" + it->path().filename().string());
    }
  }
  std::ranges::sort(store.projects);
  return store;
}

StoreEngineObjects::StoreEngineObjects(std::string engineSocket, StoreIdentity store)
    : socket_(std::move(engineSocket)), store_(std::move(store)) {}

std::optional<std::int64_t> StoreEngineObjects::bytes(std::stop_token stop) const {
  container::EngineClient engine(socket_);
  auto usage = engineGet(engine, "/system/df", stop);
  if (!usage || !usage->is_object()) return std::nullopt;
  std::int64_t total = 0;
  std::set<std::string> volumes;
  for (const json& c : arrayAt(*usage, "Containers")) {
    if (!ofStore(c, store_)) continue;
    const json written = c.value("SizeRw", json());
    if (written.is_number_integer() && written.get<std::int64_t>() > 0) total += written.get<std::int64_t>();
    collectVolumes(c, volumes);
  }
  for (const json& v : arrayAt(*usage, "Volumes")) {
    if (!ofStore(v, store_) && !volumes.contains(v.value("Name", std::string()))) continue;
    const json data = v.value("UsageData", json::object());
    const json size = data.is_object() ? data.value("Size", json()) : json();
    // -1: the engine could not tell.
    if (size.is_number_integer() && size.get<std::int64_t>() > 0) total += size.get<std::int64_t>();
  }
  return total;
}

std::vector<std::string> StoreEngineObjects::removeAll(std::stop_token stop) const {
  std::error_code ec;
  if (!fs::exists(socket_, ec)) return {};
  container::EngineClient engine(socket_);
  auto containers = engineGet(engine, "/containers/json?all=1", stop);
  auto networks = engineGet(engine, "/networks", stop);
  auto volumes = engineGet(engine, "/volumes", stop);
  if (!containers || !containers->is_array() || !networks || !networks->is_array() || !volumes) return {kEngineName};

  std::vector<std::string> left;
  std::set<std::string> mounted;
  for (const json& c : *containers) {
    if (!ofStore(c, store_)) continue;
    collectVolumes(c, mounted);
    const std::string id = c.value("Id", std::string());
    if (!engineDelete(engine, "/containers/" + unixhttp::escapePathSegment(id) + "?force=1&v=1", false, stop)) {
      left.push_back(containerName(c));
    }
  }
  for (const json& n : *networks) {
    if (!ofStore(n, store_)) continue;
    const std::string id = n.value("Id", std::string());
    if (!engineDelete(engine, "/networks/" + unixhttp::escapePathSegment(id), true, stop)) {
      left.push_back(n.value("Name", id));
    }
  }
  for (const json& v : arrayAt(*volumes, "Volumes")) {
    const std::string name = v.value("Name", std::string());
    if (!ofStore(v, store_) && !mounted.contains(name)) continue;
    if (!engineDelete(engine, "/volumes/" + unixhttp::escapePathSegment(name), true, stop)) left.push_back(name);
  }
  return left;
}

std::optional<std::string> StoreEngineObjects::proxyRefusal(std::stop_token stop) const {
  auto hold = proxyHold(stop);
  if (!hold) return std::nullopt;
  return std::move(hold->refusal);
}

std::optional<StoreEngineObjects::ProxyHold> StoreEngineObjects::proxyHold(std::stop_token stop) const {
  container::EngineClient engine(socket_);
  auto proxy = engineGet(engine, "/containers/" + std::string(ingress::kProxyName) + "/json", stop);
  if (!proxy || !proxy->is_object()) return std::nullopt;
  const json config = proxy->value("Config", json::object());
  std::map<std::string, std::string> labels;
  const json found = config.is_object() ? config.value("Labels", json::object()) : json::object();
  if (found.is_object()) {
    for (const auto& [key, value] : found.items()) {
      if (value.is_string()) labels[key] = value.get<std::string>();
    }
  }
  if (container::OwnedBy(labels, store_.mark)) return std::nullopt;
  return ProxyHold{container::ForeignContainerText(ingress::kProxyName), otherHomeOwnerOf(boundHostPaths(*proxy))};
}

}  // namespace tessal::app

#include "Stack/store_containers.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/engine_client.h"

namespace tessal::app {

namespace {

using nlohmann::json;

// The engine's own wait for a container's end comes on top of the grace.
constexpr std::chrono::seconds kStopAnswerMargin{20};

struct ListedContainer {
  std::string id;
  std::string name;
};

std::string listedName(const json& entry, const std::string& id) {
  const json names = entry.value("Names", json::array());
  if (names.is_array() && !names.empty() && names.front().is_string()) {
    std::string name = names.front().get<std::string>();
    return name.starts_with('/') ? name.substr(1) : name;
  }
  return id.substr(0, 12);
}

// Whether each folder or file the container binds from this computer is
// there. Started without one, the engine would make an empty folder in its
// place: where the agent's socket belongs, that keeps the agent from ever
// binding it. Such a container is left for the agent, which starts it once
// its socket is there.
bool bindSourcesExist(const json& entry) {
  const json mounts = entry.value("Mounts", json::array());
  if (!mounts.is_array()) return true;
  for (const json& mount : mounts) {
    if (!mount.is_object() || mount.value("Type", std::string()) != "bind") continue;
    std::error_code ec;
    if (!std::filesystem::exists(mount.value("Source", std::string()), ec)) return false;
  }
  return true;
}

}  // namespace

StoreContainers::StoreContainers(std::string engineSocket, StoreIdentity store)
    : socket_(std::move(engineSocket)), store_(std::move(store)) {}

ContainerRun StoreContainers::stopRunning(std::chrono::seconds grace, std::stop_token stop) const {
  return each(true, "/stop?t=" + std::to_string(grace.count()), grace, std::move(stop));
}

ContainerRun StoreContainers::startStopped(std::stop_token stop) const {
  return each(false, "/start", kGrace, std::move(stop));
}

ContainerRun StoreContainers::each(bool running, const std::string& action, std::chrono::seconds grace,
                                   std::stop_token stop) const {
  ContainerRun run;
  // No socket: no engine, so nothing of the store runs in it.
  std::error_code ec;
  if (!std::filesystem::exists(socket_, ec)) return run;
  const auto requestBound = std::chrono::duration_cast<std::chrono::milliseconds>(grace + kStopAnswerMargin);
  container::EngineClient engine(socket_, {.request = std::max(requestBound, container::EngineTimeouts{}.request)});

  unixhttp::Request list;
  list.target = "/containers/json?all=1";
  auto listed = engine.send(list, stop);
  if (!listed || listed->status != 200) return run;
  const json entries = json::parse(listed->body, nullptr, false);
  if (!entries.is_array()) return run;
  run.engineAnswered = true;

  std::vector<ListedContainer> chosen;
  for (const json& entry : entries) {
    if (!entry.is_object() || !store_.owns(entry)) continue;
    if ((entry.value("State", std::string()) == "running") != running) continue;
    if (!running && !bindSourcesExist(entry)) {
      run.leftForTheAgent.push_back(listedName(entry, entry.value("Id", std::string())));
      continue;
    }
    const std::string id = entry.value("Id", std::string());
    if (!id.empty()) chosen.push_back({id, listedName(entry, id)});
  }

  // One request per container, all at once: ten apps take one grace, not ten.
  std::mutex mu;
  {
    std::vector<std::jthread> workers;
    workers.reserve(chosen.size());
    for (const ListedContainer& c : chosen) {
      workers.emplace_back([&, c] {
        unixhttp::Request request;
        request.method = "POST";
        request.target = "/containers/" + unixhttp::escapePathSegment(c.id) + action;
        auto answer = engine.send(request, stop);
        // 304: already as asked; 404: gone meanwhile, so not running either.
        const bool ok = answer && (answer->status < 300 || answer->status == 304 || answer->status == 404);
        std::lock_guard lock(mu);
        (ok ? run.done : run.failed).push_back(c.name);
      });
    }
  }
  std::ranges::sort(run.done);
  std::ranges::sort(run.failed);
  std::ranges::sort(run.leftForTheAgent);
  return run;
}

}  // namespace tessal::app

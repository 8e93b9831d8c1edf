// The proxy container: checked, created, started and, when it drifted,
// replaced, always under proxyMu_.
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/ingress/manager.h"
#include "agent/internal/ingress/proxy_refusal.h"
#include "agent/internal/runtime/container/create_body.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "common/json.h"

namespace tessal::ingress {
namespace {

using nlohmann::ordered_json;

// A std::string copy of kProxyName, so request targets can be built with +.
const std::string kProxy(kProxyName);
// How long a new proxy may take to load its first configuration.
constexpr std::chrono::seconds kProxyStartWait{20};
// The engine's wait for the proxy to stop before it kills it: Caddy closes
// what is still open when its grace period ends, and exits.
constexpr std::chrono::seconds kProxyStopWait = kProxyGracePeriod + std::chrono::seconds(2);

unixhttp::Request request(std::string method, std::string target, std::string body = {}) {
  unixhttp::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

// A missing State, or a Running that is absent or not a boolean, counts as not running.
bool isRunning(const ordered_json& inspection) {
  auto state = inspection.find("State");
  if (state == inspection.end() || !state->is_object()) return false;
  auto running = state->find("Running");
  return running != state->end() && running->is_boolean() && running->get<bool>();
}

// Any ExtraHosts string starting with "host.docker.internal:" counts; what follows the colon is
// not checked.
bool hasHostGatewayEntry(const ordered_json& inspection) {
  auto host = inspection.find("HostConfig");
  if (host == inspection.end() || !host->is_object()) return false;
  auto extra = host->find("ExtraHosts");
  if (extra == host->end() || !extra->is_array()) return false;
  for (const auto& entry : *extra) {
    if (entry.is_string() && entry.get<std::string>().starts_with("host.docker.internal:")) return true;
  }
  return false;
}

// Each of `ports` published once, on `address`.
bool publishesOn(const ordered_json& inspection, const std::string& address, std::initializer_list<std::string> ports) {
  auto host = inspection.find("HostConfig");
  if (host == inspection.end() || !host->is_object()) return false;
  auto bindings = host->find("PortBindings");
  if (bindings == host->end() || !bindings->is_object()) return false;
  for (const std::string& port : ports) {
    auto entries = bindings->find(port + "/tcp");
    if (entries == bindings->end() || !entries->is_array() || entries->size() != 1) return false;
    const auto& entry = entries->front();
    if (!entry.is_object() || entry.value("HostIp", "") != address || entry.value("HostPort", "") != port) return false;
  }
  return true;
}

// A missing Config or Labels gives an empty map; labels whose value is not a string are skipped.
std::map<std::string, std::string> labelsOf(const ordered_json& inspection) {
  std::map<std::string, std::string> out;
  auto config = inspection.find("Config");
  if (config == inspection.end() || !config->is_object()) return out;
  auto labels = config->find("Labels");
  if (labels == config->end() || !labels->is_object()) return out;
  for (const auto& [k, v] : labels->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

Status Manager::refuseForeign(const ordered_json& inspection) const {
  // Ownership is judged only by the labels against the driver's store mark; a container without
  // labels is passed to OwnedBy as an empty map.
  if (container::OwnedBy(labelsOf(inspection), docker_.StoreMark())) return {};
  return fail(container::ForeignContainerText(kProxy));
}

Status Manager::ensureCaddyContainer(std::stop_token stop) {
  // Held for the whole check-and-replace, including the network, volume, pull, create and start
  // below.
  std::lock_guard lock(proxyMu_);
  // Here, under the lock, not once at the bootstrap: two callers at once
  // would make two networks of one name, and the network may go after the
  // bootstrap (deleting another store's hosting data removes its networks).
  if (auto st = docker_.EnsureNetwork(stop, cfg_.Network); !st) return fail(wrap("ensure network", st.error()));
  // An empty optional means no container of that name exists.
  auto found = docker_.Inspect(stop, kProxy);
  if (!found) return fail(found.error());
  std::optional<ordered_json> proxy = std::move(*found);
  if (proxy) {
    // Checked before any volume or removal step, so a proxy with another agent's mark is left
    // untouched and nothing else is done.
    if (auto st = refuseForeign(*proxy); !st) return st;
  }
  // Without containerization the proxy binds host folders instead of the volume, so the volume is
  // treated as ours and is never created or removed.
  VolumeState volume = VolumeState::ours;
  if (cfg_.Containerized) {
    auto state = inspectProxyVolume(stop);
    if (!state) return fail(state.error());
    volume = *state;
  }
  if (volume == VolumeState::earlier) {
    log_.warn("replacing the proxy's unmarked data volume of an earlier version", {{"volume", kProxyVolume}});
    // The container is removed first because it binds the volume; the volume is then removed and
    // marked missing, so it is recreated below.
    if (proxy) {
      if (auto st = removeCaddyContainer(stop); !st) return fail(wrap("remove caddy of the earlier volume", st.error()));
      proxy.reset();
    }
    if (auto st = removeProxyVolume(stop); !st) return st;
    volume = VolumeState::missing;
  }
  if (proxy) {
    if (stoppedByFailure(*proxy)) {
      // Restarting counts as running to the engine; it is replaced, with the
      // Caddyfile staged now, and what Caddy said is kept in the log.
      (void)noteProxyRefusal(stop);
      if (auto st = removeCaddyContainer(stop); !st) return fail(wrap("remove failed caddy", st.error()));
    } else if (isRunning(*proxy)) {
      // A running proxy is kept only when both checks pass; changing HTTPPort from 0 to 8080, for
      // example, leaves "80/tcp" bound where "8080/tcp" is wanted, so the proxy is recreated.
      if (hasHostGatewayEntry(*proxy) &&
          publishesOn(*proxy, publishAddress(), {std::to_string(httpPort()), std::to_string(httpsPort())})) {
        // A failed connect is only logged; the kept proxy is returned as it is.
        if (auto st = docker_.ConnectContainerToNetwork(stop, kProxy, cfg_.Network); !st) {
          log_.warn("connect caddy to network", {{"err", st.error()}});
        }
        return {};
      }
      log_.info("recreating caddy container to apply its extra host and published ports",
                {{"publish", publishAddress()}});
      if (auto st = removeCaddyContainer(stop); !st) return fail(wrap("remove drifted caddy", st.error()));
    } else if (auto st = removeCaddyContainer(stop); !st) {
      return fail(wrap("remove stopped caddy", st.error()));
    }
  }
  if (volume == VolumeState::missing) {
    // A volume of ours that already exists is reused, so Caddy's /data survives the container's
    // recreation.
    if (auto st = createProxyVolume(stop); !st) return st;
  }
  // The image is pulled before every create.
  if (auto st = docker_.PullImage(stop, cfg_.Image); !st) return st;
  if (auto st = createCaddyContainer(stop); !st) {
    // Only a failure whose message holds the text createCaddyContainer formats for a 409 answer is
    // retried; any other failure returns.
    if (st.error().message().find("create caddy 409") == std::string::npos) return st;
    log_.warn("caddy create conflict; removing leftover and retrying", {{"err", st.error()}});
    // The leftover may be another agent's proxy, made meanwhile.
    auto leftover = docker_.Inspect(stop, kProxy);
    if (!leftover) return fail(leftover.error());
    // If the leftover already went, removeCaddyContainer's 404 still counts as success; the create
    // is then tried once more and a second failure is returned.
    if (*leftover) {
      if (auto mine = refuseForeign(**leftover); !mine) return mine;
    }
    if (auto removed = removeCaddyContainer(stop); !removed) {
      return fail(wrap("remove conflicting caddy", removed.error()));
    }
    if (auto again = createCaddyContainer(stop); !again) return again;
  }
  if (auto st = docker_.ConnectContainerToNetwork(stop, kProxy, cfg_.Network); !st) {
    log_.warn("connect caddy to network", {{"err", st.error()}});
  }
  return {};
}

Status Manager::createCaddyContainer(std::stop_token stop) {
  const std::string http = std::to_string(httpPort());
  const std::string https = std::to_string(httpsPort());
  // Starts from the driver's own labels and adds the ingress role.
  ordered_json labels = docker_.ownLabels();
  labels["tessal.role"] = "ingress";
  const std::string address = publishAddress();
  // ExtraHosts and PortBindings take exactly the shapes hasHostGatewayEntry and publishesOn look
  // for, so a proxy created here passes those checks on the next ensure.
  ordered_json host = {
      {"ExtraHosts", {"host.docker.internal:host-gateway"}},
      {"PortBindings",
       {{http + "/tcp", {{{"HostIp", address}, {"HostPort", http}}}},
        {https + "/tcp", {{{"HostIp", address}, {"HostPort", https}}}}}},
      {"NetworkMode", cfg_.Network},
      {"RestartPolicy", {{"Name", "unless-stopped"}}},
  };
  // In containerized mode only /data is bound, to the named volume, and the Caddyfile reaches
  // /etc/caddy by copy; the fixed resolvers are set here too.
  if (cfg_.Containerized) {
    host["Binds"] = {std::string(kProxyVolume) + ":/data:rw"};
    host["Dns"] = kProxyDNS;
  } else {
    // Otherwise both host folders are bound read-write, so writeCaddyfile's output reaches the
    // proxy without a copy.
    host["Binds"] = {paths_.CaddyData + ":/data:rw", paths_.CaddyConfig + ":/etc/caddy:rw"};
  }
  ordered_json body = {
      {"Image", cfg_.Image},
      {"Cmd", {"caddy", "run", "--config", "/etc/caddy/Caddyfile", "--adapter", "caddyfile"}},
      {"Labels", labels},
      {"ExposedPorts", {{http + "/tcp", ordered_json::object()}, {https + "/tcp", ordered_json::object()}}},
      {"HostConfig", host},
  };
  auto created = docker_.HTTP().send(request("POST", "/containers/create?name=" + kProxy, json::encode(body)), stop);
  if (!created) return fail(wrap("create caddy", created.error()));
  // Any status of 300 or above fails, with the engine's body in the message.
  if (created->status >= 300) {
    return fail(container::engineAnswer(fmt::format("create caddy {}: {}", created->status, created->body)));
  }
  if (cfg_.Containerized) {
    // Seeded between create and start, so Caddy's first run already finds its file.
    if (auto st = copyCaddyfileToContainer(stop); !st) return fail(wrap("seed caddyfile", st.error()));
  }
  if (auto st = startCaddy(stop); !st) {
    // Recovery is tried only for a containerized proxy whose start failed with "port is already
    // allocated"; every other failure returns as it is.
    if (!cfg_.Containerized || st.error().message().find("port is already allocated") == std::string::npos) return st;
    log_.warn("caddy host port already allocated; recovering stale port bindings", {{"err", st.error()}});
    recoverStalePortBindings(stop);
    // One retry after recovery; its failure is wrapped and returned.
    if (auto again = startCaddy(stop); !again) {
      return fail(wrap("start caddy after port-leak recovery", again.error()));
    }
  }
  return awaitProxyStart(stop);
}

// Until Caddy serves its first configuration or stopped refusing it, so
// that a reload meets a running Caddy and a refusal is told with Caddy's
// own words. A start that says neither in time is left to the reload.
Status Manager::awaitProxyStart(std::stop_token stop) {
  // Polls every 100 ms for up to kProxyStartWait, about 200 reads in 20 seconds, checking the stop
  // token before each.
  for (auto until = std::chrono::steady_clock::now() + kProxyStartWait; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (stop.stop_requested()) return fail("stopped");
    auto start = readStart(stop);
    if (!start) return fail(wrap("await caddy", start.error()));
    // An empty start means the engine no longer has the container.
    if (!*start) return fail("await caddy: the proxy container is gone");
    if ((*start)->state == ProxyStart::State::serving) return {};
    if ((*start)->state == ProxyStart::State::refused) {
      log_.warn("proxy refused its configuration", {{"caddy", (*start)->refusal}});
      return fail("proxy refused its configuration: " + (*start)->refusal);
    }
  }
  return {};
}

Result<std::optional<ProxyStart>> Manager::readStart(std::stop_token stop) {
  auto start = readProxyStart(docker_.HTTP(), std::move(stop));
  // The warning is given once per manager, however many reads report an unread log.
  if (start && *start && (*start)->logUnread) {
    std::call_once(logUnreadTold_, [&] {
      log_.warn("the engine gives no start time of the proxy; its log is not read for why it stopped");
    });
  }
  return start;
}

std::optional<std::string> Manager::noteProxyRefusal(std::stop_token stop) {
  auto start = readStart(std::move(stop));
  // A failed read is only logged; the caller gets no refusal text.
  if (!start) {
    log_.warn("read why the proxy stopped", {{"err", start.error()}});
    return std::nullopt;
  }
  // Text is returned only for a refused start; an absent container or any other state gives
  // nothing.
  if (!*start || (*start)->state != ProxyStart::State::refused) return std::nullopt;
  log_.warn("proxy refused its configuration", {{"caddy", (*start)->refusal}});
  return (*start)->refusal;
}

Status Manager::startCaddy(std::stop_token stop) {
  auto answer = docker_.HTTP().send(request("POST", "/containers/" + kProxy + "/start"), std::move(stop));
  if (!answer) return fail(wrap("start caddy", answer.error()));
  // 204 means started and 304 already running; both count as success.
  if (answer->status != 204 && answer->status != 304) {
    return fail(container::engineAnswer(fmt::format("start caddy {}: {}", answer->status, answer->body)));
  }
  return {};
}

Status Manager::restartCaddy(std::stop_token stop) {
  auto answer = docker_.HTTP().send(
      request("POST", fmt::format("/containers/{}/restart?t={}", kProxy, kProxyStopWait.count())), stop);
  if (!answer) return fail(wrap("restart caddy", answer.error()));
  if (answer->status != 204) {
    return fail(container::engineAnswer(fmt::format("restart caddy {}: {}", answer->status, answer->body)));
  }
  return awaitProxyStart(std::move(stop));
}

Status Manager::removeCaddyContainer(std::stop_token stop) {
  // force=true removes even a running proxy, and v=false keeps its volumes, so the data volume
  // survives; 404 counts as success, which makes removing an absent container a no-op.
  auto answer = docker_.HTTP().send(request("DELETE", "/containers/" + kProxy + "?force=true&v=false", "{}"),
                                    std::move(stop));
  if (!answer) return fail(answer.error());
  if (answer->status != 204 && answer->status != 404) {
    return fail(container::engineAnswer(fmt::format("delete caddy {}: {}", answer->status, answer->body)));
  }
  return {};
}

namespace {

Result<std::set<std::string>> liveContainerIDs(container::EngineClient& engine, std::stop_token stop) {
  // all=true lists stopped containers too, so only endpoints whose container the engine no longer
  // knows count as stale below.
  auto answer = engine.send(request("GET", "/containers/json?all=true"), std::move(stop));
  if (!answer) return fail(wrap("list containers", answer.error()));
  if (answer->status != 200) {
    return fail(wrap("list containers", container::engineAnswer(
                                            fmt::format("containers list {}: {}", answer->status, answer->body))));
  }
  auto doc = json::parse(answer->body);
  if (!doc) return fail(wrap("list containers", doc.error()));
  std::set<std::string> ids;
  if (doc->is_array()) {
    for (const auto& c : *doc) {
      // Entries without a string Id are skipped; a body that is not an array gives an empty set.
      if (c.is_object() && c.contains("Id") && c["Id"].is_string()) ids.insert(c["Id"].get<std::string>());
    }
  }
  return ids;
}

Result<std::vector<std::string>> networkEndpointContainerIDs(container::EngineClient& engine,
                                                             const std::string& network, std::stop_token stop) {
  auto answer = engine.send(request("GET", "/networks/" + unixhttp::escapePathSegment(network)), std::move(stop));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail(container::engineAnswer(fmt::format("network inspect {}: {}", answer->status, answer->body)));
  }
  auto doc = json::parse(answer->body);
  if (!doc) return fail(doc.error());
  std::vector<std::string> ids;
  if (doc->is_object() && doc->contains("Containers") && (*doc)["Containers"].is_object()) {
    // The keys of Containers are the endpoints' container IDs.
    for (const auto& [id, _] : (*doc)["Containers"].items()) ids.push_back(id);
  }
  return ids;
}

Status networkDisconnect(container::EngineClient& engine, const std::string& network, const std::string& id,
                         std::stop_token stop) {
  // Force is set because these endpoints belong to containers the engine no longer lists.
  ordered_json body = {{"Container", id}, {"Force", true}};
  auto answer = engine.send(
      request("POST", "/networks/" + unixhttp::escapePathSegment(network) + "/disconnect", json::encode(body)),
      std::move(stop));
  if (!answer) return fail(answer.error());
  if (answer->status != 200 && answer->status != 204) {
    return fail(container::engineAnswer(fmt::format("disconnect {}: {}", answer->status, answer->body)));
  }
  return {};
}

}  // namespace

void Manager::recoverStalePortBindings(std::stop_token stop) {
  // If the list cannot be read, nothing is disconnected, and the caller still retries the start.
  auto live = liveContainerIDs(docker_.HTTP(), stop);
  if (!live) {
    log_.warn("stale port-binding recovery failed", {{"err", live.error()}});
    return;
  }
  int released = 0;
  // Checks the configured network and the engine's default bridge; a network that cannot be
  // inspected is logged and skipped.
  for (const std::string& net : {cfg_.Network, std::string("bridge")}) {
    auto attached = networkEndpointContainerIDs(docker_.HTTP(), net, stop);
    if (!attached) {
      log_.warn("inspect network for stale endpoints", {{"net", net}, {"err", attached.error()}});
      continue;
    }
    for (const std::string& id : *attached) {
      // Endpoints of containers the engine still lists, running or not, are kept.
      if (live->contains(id)) continue;
      if (auto st = networkDisconnect(docker_.HTTP(), net, id, stop); !st) {
        log_.warn("disconnect stale endpoint", {{"net", net}, {"endpoint", id}, {"err", st.error()}});
        continue;
      }
      log_.info("released stale network endpoint", {{"net", net}, {"endpoint", id}});
      released++;
    }
  }
  // Zero releases, including when every disconnect failed, are warned about; the retry goes ahead
  // anyway.
  if (released == 0) log_.warn("port-leak recovery found no stale endpoints; a VM/dockerd restart may be required");
}

}  // namespace tessal::ingress

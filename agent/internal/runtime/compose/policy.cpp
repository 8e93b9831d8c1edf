#include "agent/internal/runtime/compose/policy.h"

#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/code_variables.h"
#include "agent/internal/runtime/compose/docker_cli.h"
#include "agent/internal/runtime/compose/host_path_keys.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/mount_rules.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_table.h"
#include "agent/internal/runtime/compose/policy_values.h"
#include "common/json.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

std::unexpected<Error> refuse(std::string text) { return refuseComposeBody(std::move(text)); }

// Deeper than this, docker-compose 1.29 runs out of its own stack reading
// or checking the file (at 486 levels through its "config").
constexpr int kMaxComposeDepth = 128;

// Whether v nests mappings and lists more than `levels` deep, the top one
// counting as the first.
bool nestsDeeperThan(const json& v, int levels) {
  if (!v.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& member : v) {
    if (nestsDeeperThan(member, levels - 1)) return true;
  }
  return false;
}

Status refuseInterpolation(const std::string& path) {
  return refuse(fmt::format("{} holds a \"$\" that compose would fill in (write \"$$\" for a literal \"$\")", path));
}

// Each text of value must pass `text`; compose fills nothing into a key.
template <class Text>
Status eachText(const std::string& path, const json& value, Text text) {
  if (value.is_string()) return text(path, value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto ok = eachText(memberPlace(path, key), member, text); !ok) return ok;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = eachText(itemPlace(path, i), value[i], text); !ok) return ok;
    }
  }
  return {};
}

Status uninterpolated(const std::string& path, const json& value) {
  return eachText(path, value, [](const std::string& at, const std::string& text) -> Status {
    if (holdsComposeVariable(text)) return refuseInterpolation(at);
    return {};
  });
}

// The service keys whose values may hold variables: they become only the
// container's own environment and command line.
bool takesVariables(std::string_view serviceKey) {
  return serviceKey == "environment" || serviceKey == "command" || serviceKey == "entrypoint";
}

Status readableVariables(const std::string& path, const json& value, const EnvValues& variables) {
  return eachText(path, value, [&](const std::string& at, const std::string& text) -> Status {
    if (auto why = unreadableComposeVariable(text, variables)) return refuse(fmt::format("{}: {}", at, *why));
    return {};
  });
}

Status checkInterpolation(const json& doc, const EnvValues& variables) {
  for (const auto& [key, value] : doc.items()) {
    if (key != "services" || !value.is_object()) {
      if (auto ok = uninterpolated(key, value); !ok) return ok;
      continue;
    }
    for (const auto& [name, service] : value.items()) {
      const std::string path = memberPlace("services", name);
      if (!service.is_object()) continue;  // refused as not a mapping
      for (const auto& [serviceKey, member] : service.items()) {
        const std::string memberPath = memberPlace(path, serviceKey);
        auto ok = takesVariables(serviceKey) ? readableVariables(memberPath, member, variables)
                                             : uninterpolated(memberPath, member);
        if (!ok) return ok;
      }
    }
  }
  return {};
}

// Nothing in it reaches the host or another instance.
Status anyValue(const PolicyBody&, const std::string&, const json&) { return {}; }

// The key of a "KEY=value" entry, or of a mapping's member.
std::string entryKey(const std::string& entry) { return std::string(trimSpace(entry.substr(0, entry.find('=')))); }

// Checks the value's form (a mapping or a list of "KEY=value" texts), then
// calls `each` with the path and key of every member or entry (labels,
// sysctls).
template <class Each>
Status eachEntryKey(const std::string& path, const json& value, Each each) {
  if (auto ok = composeListOrMapping(path, value); !ok) return ok;
  if (value.is_object()) {
    for (const auto& [key, unused] : value.items()) {
      if (auto ok = each(memberPlace(path, key), std::string(trimSpace(key))); !ok) return ok;
    }
    return {};
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (auto ok = each(itemPlace(path, i), entryKey(value[i].get<std::string>())); !ok) return ok;
  }
  return {};
}

// An entry without a value takes the one compose has under its name: the env
// file's, else its own environment's, which must never reach an app.
Status environment(const PolicyBody& body, const std::string& path, const json& value) {
  if (auto ok = composeListOrMapping(path, value); !ok) return ok;
  auto bare = [&](const std::string& at, const std::string& name) -> Status {
    if (composeEnvironmentHolds(trimSpace(name))) {
      return refuse(fmt::format("{}: {} has no value here, so compose would give it its own (PATH, DOCKER_*, "
                                "COMPOSE_* and the like), which never reaches an app — give it a value",
                                at, quote(name)));
    }
    if (!body.variables->contains(name)) {
      return refuse(fmt::format("{}: {} has no value here and the env file sets none, so only compose's own "
                                "environment could fill it — give it a value, or set it in the env file",
                                at, quote(name)));
    }
    return {};
  };
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (member.is_null()) {
        if (auto ok = bare(memberPlace(path, name), name); !ok) return ok;
      }
    }
    return {};
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string& entry = value[i].get_ref<const std::string&>();
    if (entry.find('=') != std::string::npos) continue;
    if (auto ok = bare(itemPlace(path, i), entry); !ok) return ok;
  }
  return {};
}

// The agent finds its containers, volumes and networks by these.
Status labels(const PolicyBody&, const std::string& path, const json& value) {
  return eachEntryKey(path, value, [](const std::string& at, const std::string& key) -> Status {
    if (key.starts_with("tessal.") || key.starts_with("com.docker.compose.")) {
      return refuse(fmt::format("{}: label {} is reserved (tessal.*, com.docker.compose.*)", at, quote(key)));
    }
    return {};
  });
}

// Every other option (seccomp, apparmor or systempaths unconfined, label
// disabling) opens a way to the host. The bare form is the engine's
// "no-new-privileges:true".
Status securityOptions(const PolicyBody&, const std::string& path, const json& value) {
  if (!value.is_array()) return refuse(fmt::format("{} must be a list", path));
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != "no-new-privileges:true" && value[i] != "no-new-privileges=true" &&
        value[i] != "no-new-privileges") {
      return refuse(fmt::format("{} {} is not allowed (only \"no-new-privileges\", which only tightens; the others "
                                "open a way to the host)",
                                itemPlace(path, i),
                                value[i].is_string() ? quote(value[i].get<std::string>())
                                                     : tessal::json::encode(value[i])));
    }
  }
  return refuseRepeatedComposeItems(path, value);
}

// Only what lives in the container's own network and IPC namespaces.
bool isNamespacedSysctl(const std::string& key) {
  static const RE2 re(
      R"((net\.|fs\.mqueue\.)[A-Za-z0-9_.-]+|kernel\.(msgmax|msgmnb|msgmni|sem|shmall|shmmax|shmmni|shm_rmid_forced))");
  return RE2::FullMatch(key, re);
}

Status sysctls(const PolicyBody&, const std::string& path, const json& value) {
  return eachEntryKey(path, value, [](const std::string& at, const std::string& key) -> Status {
    if (isNamespacedSysctl(key)) return {};
    return refuse(fmt::format(
        "{}: sysctl {} is not allowed (only net.*, fs.mqueue.* and the IPC namespace's kernel.msg*, kernel.sem, "
        "kernel.shm*)",
        at, quote(key)));
  });
}

// Networks the file declares, which compose names after the project, or the
// project's default network.
Status networkName(const PolicyBody& body, const std::string& path, const std::string& name) {
  if (body.declaresNetwork(name)) return {};
  return refuse(fmt::format("{} references undeclared network {}", path, quote(name)));
}

constexpr KeyRule kServiceNetworkKeys[] = {{"aliases", composeForm<composeUniqueTexts>}};

constexpr KeyRefusal kServiceNetworkRefusals[] = {
    {"ipv4_address", "a fixed address needs a network of a fixed range"},
    {"ipv6_address", "a fixed address needs a network of a fixed range"},
};

Status serviceNetworks(const PolicyBody& body, const std::string& path, const json& value) {
  if (value.is_array()) {
    if (auto ok = composeUniqueTexts(path, value); !ok) return ok;
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = networkName(body, itemPlace(path, i), value[i].get<std::string>()); !ok) return ok;
    }
    return {};
  }
  if (!value.is_object()) return refuse(fmt::format("{} must be a list or a mapping", path));
  for (const auto& [name, options] : value.items()) {
    const std::string at = memberPlace(path, name);
    if (auto ok = networkName(body, at, name); !ok) return ok;
    if (options.is_null()) continue;
    if (auto ok = checkKeys(kServiceNetworkKeys, body, at, options, false, kServiceNetworkRefusals); !ok) return ok;
  }
  return {};
}

// Services of the file other than the one that names them; the order they
// form is checked over the whole file (dependencyCycle).
Status dependsOn(const PolicyBody& body, const std::string& path, const json& value) {
  static constexpr std::array<std::string_view, 3> kConditions = {"service_started", "service_healthy",
                                                                  "service_completed_successfully"};
  auto named = [&](const std::string& at, const std::string& name) -> Status {
    if (body.services->contains(name)) return {};
    return refuse(fmt::format("{} names {}, which is not a service of the file", at, quote(name)));
  };
  if (value.is_array()) {
    if (auto ok = composeUniqueTexts(path, value); !ok) return ok;
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = named(itemPlace(path, i), value[i].get<std::string>()); !ok) return ok;
    }
    return {};
  }
  if (!value.is_object()) return refuse(fmt::format("{} must be a list or a mapping", path));
  for (const auto& [name, options] : value.items()) {
    const std::string at = memberPlace(path, name);
    if (auto ok = named(at, name); !ok) return ok;
    const json* condition = manifest::member(options, "condition");
    if (!options.is_object() || options.size() != 1 || condition == nullptr || !condition->is_string() ||
        std::ranges::find(kConditions, condition->get<std::string>()) == kConditions.end()) {
      return refuse(fmt::format("{} must be {{condition: service_started, service_healthy or "
                                "service_completed_successfully}}",
                                at));
    }
  }
  return {};
}

// The services a service's depends_on names (checked by dependsOn).
std::vector<std::string> serviceDependencies(const json& service) {
  std::vector<std::string> names;
  const json* value = manifest::member(service, "depends_on");
  if (value == nullptr) return names;
  if (value->is_array()) {
    for (const auto& name : *value) names.push_back(name.get<std::string>());
  } else {
    for (const auto& [name, unused] : value->items()) names.push_back(name);
  }
  return names;
}

// compose starts nothing whose services wait for each other in a ring.
Status dependencyCycle(const json& services) {
  enum class Mark { unseen, open, done };
  std::map<std::string, Mark> marks;
  // Depth first, without recursion: a file may hold many services.
  for (const auto& [first, unused] : services.items()) {
    if (marks[first] != Mark::unseen) continue;
    std::vector<std::pair<std::string, std::vector<std::string>>> stack;
    marks[first] = Mark::open;
    stack.emplace_back(first, serviceDependencies(services[first]));
    while (!stack.empty()) {
      auto& [name, next] = stack.back();
      if (next.empty()) {
        marks[name] = Mark::done;
        stack.pop_back();
        continue;
      }
      std::string dependency = std::move(next.back());
      next.pop_back();
      if (marks[dependency] == Mark::open) {
        return refuse(fmt::format("services.{}.depends_on: {} waits for itself through its dependencies", name,
                                  quote(dependency)));
      }
      if (marks[dependency] == Mark::done) continue;
      marks[dependency] = Mark::open;
      auto more = serviceDependencies(services[dependency]);
      stack.emplace_back(std::move(dependency), std::move(more));
    }
  }
  return {};
}

// A list "test" begins with how the engine runs it; "NONE" (or "disable:
// true") turns the check off and takes no other option.
Status healthcheckTest(const std::string& path, const json& healthcheck) {
  const json* test = manifest::member(healthcheck, "test");
  const bool disabled = healthcheck.value("disable", false) || (test != nullptr && test->is_array() &&
                                                                !test->empty() && (*test)[0] == "NONE");
  if (disabled && healthcheck.size() > 1) {
    return refuse(fmt::format("{}: a disabled check takes no other option", path));
  }
  if (test == nullptr || !test->is_array()) return {};
  if (test->empty() || ((*test)[0] != "NONE" && (*test)[0] != "CMD" && (*test)[0] != "CMD-SHELL")) {
    return refuse(fmt::format("{}.test must begin with \"CMD\", \"CMD-SHELL\" or \"NONE\"", path));
  }
  return {};
}

constexpr KeyRule kHealthcheckKeys[] = {
    {"disable", composeForm<composeBoolean>},      {"interval", composeForm<composeDuration>},
    {"retries", composeForm<composeCount>},        {"start_period", composeForm<composeDuration>},
    {"test", composeForm<composeTextOrTexts>},     {"timeout", composeForm<composeDuration>},
};

Status healthcheckValue(const PolicyBody& body, const std::string& path, const json& value) {
  if (auto ok = checkKeys(kHealthcheckKeys, body, path, value); !ok) return ok;
  return healthcheckTest(path, value);
}

// Keys of a service; every key beginning "x-" is accepted as well.
constexpr KeyRule kServiceKeys[] = {
    {"cap_drop", composeForm<composeUniqueTexts>},
    {"command", composeForm<composeTextOrTexts>},
    {"cpus", composeForm<composeCpus>},
    {"depends_on", dependsOn},
    {"entrypoint", composeForm<composeTextOrTexts>},
    // CheckHostPathKeys, which comes first, leaves only the instance's own ".env".
    {"env_file", anyValue},
    {"environment", environment},
    {"healthcheck", healthcheckValue},
    {"image", composeForm<composeText>},
    {"init", composeForm<composeBoolean>},
    {"labels", labels},
    {"mem_limit", composeForm<composeByteSize>},
    {"networks", serviceNetworks},
    {"read_only", composeForm<composeBoolean>},
    {"restart", composeForm<composeRestart>},
    {"security_opt", securityOptions},
    {"shm_size", composeForm<composeByteSize>},
    {"stop_grace_period", composeForm<composeDuration>},
    {"stop_signal", composeForm<composeText>},
    {"sysctls", sysctls},
    {"tmpfs", checkTmpfsMounts},
    {"user", composeForm<composeText>},
    {"volumes", checkServiceVolumes},
    {"working_dir", composeForm<composeText>},
};

constexpr std::string_view kNamespaceBypass = "it would share a namespace of the host or another container";

// build and extends reach host files, and so does env_file but for the
// instance's own ".env": CheckHostPathKeys refuses them first, for every
// template.
constexpr KeyRefusal kServiceRefusals[] = {
    {"cap_add", "no capability is added to a container"},
    {"cgroup_parent", "it would place the container in another control group"},
    {"configs", "configuration reaches the body through the template's configuration values"},
    {"devices", "no container reaches the host's devices"},
    {"expose", "the template's primary service and port are what is exposed"},
    {"external_links", "no container is wired to another instance's"},
    {"ipc", kNamespaceBypass},
    {"links", "use depends_on"},
    {"network_mode", "an instance's containers join only the networks of its own file"},
    {"pid", kNamespaceBypass},
    {"pids_limit", "not allowed"},
    {"ports", "the host's ports are the proxy's, which serves the template's primary service and port"},
    {"privileged", "it defeats the container's confinement"},
    {"profiles", "every service of the file always runs"},
    {"secrets", "secrets reach the body through the template's secret values"},
    {"userns_mode", kNamespaceBypass},
    {"uts", kNamespaceBypass},
    {"volumes_from", "an instance mounts only the volumes of its own file"},
};

// compose names a container after its service with these characters only.
bool isServiceName(const std::string& name) {
  static const RE2 re("[A-Za-z0-9._-]+");
  return RE2::FullMatch(name, re);
}

// In name order: the tree's mappings iterate in ascending byte order.
Status services(const PolicyBody& body, const std::string& path, const json& value) {
  for (const auto& [name, service] : value.items()) {
    const std::string at = memberPlace(path, name);
    if (!isServiceName(name)) {
      return refuse(fmt::format("{}: service name {} holds a character compose refuses (only letters, digits, "
                                "\".\", \"_\" and \"-\")",
                                path, quote(name)));
    }
    if (auto ok = checkKeys(kServiceKeys, body, at, service, /*extensions=*/true, kServiceRefusals); !ok) return ok;
    if (!service.contains("image")) return refuse(fmt::format("{}.image is required (nothing is built)", at));
  }
  return dependencyCycle(value);
}

// Without "name", "external", "driver" or "driver_opts": compose names each
// after the project, so none reaches another instance's or the host's.
constexpr KeyRule kDefinitionKeys[] = {{"labels", labels}, {"x-tessal-data", anyValue}};

constexpr KeyRefusal kVolumeRefusals[] = {
    {"driver", "a volume driver can mount the host's files"},
    {"driver_opts", "a driver's options can mount the host's files"},
    {"external", "an external volume can be another instance's data"},
    {"name", "a volume's own name can be another instance's volume"},
};

constexpr KeyRefusal kNetworkRefusals[] = {
    {"driver", "a network driver (macvlan, host) bypasses the instance's isolation"},
    {"driver_opts", "a driver's options bypass the instance's isolation"},
    {"external", "an external network can be the proxy's or another instance's"},
    {"name", "a network's own name can be the agent's or another instance's network"},
};

Status definitions(const PolicyBody& body, const std::string& path, const json& value, std::string_view kind,
                   std::span<const KeyRefusal> refusals) {
  if (!value.is_object()) return refuse(fmt::format("{} must be a mapping", path));
  for (const auto& [name, definition] : value.items()) {
    if (!isPlainVolumeName(name)) return refuseVolumeName(path + ": name", name, kind);
    if (definition.is_null()) continue;
    if (auto ok = checkKeys(kDefinitionKeys, body, memberPlace(path, name), definition, false, refusals); !ok) {
      return ok;
    }
  }
  return {};
}

Status volumeDefinitions(const PolicyBody& body, const std::string& path, const json& value) {
  return definitions(body, path, value, "volume", kVolumeRefusals);
}
Status networkDefinitions(const PolicyBody& body, const std::string& path, const json& value) {
  return definitions(body, path, value, "network", kNetworkRefusals);
}

// A mapping would make docker-compose 1.29 read the file in its first
// format, where "version" is a service; it knows formats 2 and 3.
Status composeVersion(const PolicyBody&, const std::string& path, const json& value) {
  static const RE2 re(R"([23](\.[0-9]+)?)");
  if (value.is_string() && RE2::FullMatch(value.get_ref<const std::string&>(), re)) return {};
  return refuse(fmt::format("{} must be a text such as \"3.8\" (format 2 or 3)", path));
}

constexpr KeyRule kTopLevelKeys[] = {
    {"networks", networkDefinitions},
    {"services", services},
    {"version", composeVersion},
    {"volumes", volumeDefinitions},
    {"x-tessal-data", anyValue},
};

constexpr KeyRefusal kTopLevelRefusals[] = {
    {"name", "docker-compose 1.29 refuses it, and the agent names the project"},
};

// ---- Templates that pin their images ----------------------------------------
// They skip the closed table above, not the keys of the compose file that
// docker-compose 1.29 reads (its compose_spec.json): a key it does not know
// fails there anyway, and later compose versions read host files through
// some of them. Host paths are CheckHostPathKeys' and the mount rules'.

constexpr std::string_view kNotAComposeKey = "not a key of the compose file docker-compose 1.29 reads";

// A service's keys in that schema, less build and extends, which
// CheckHostPathKeys refuses (as it refuses env_file but for the instance's
// own ".env"), and volumes_from, refused in pinnedService.
constexpr std::string_view kComposeServiceKeys[] = {
    "blkio_config", "cap_add", "cap_drop", "cgroup_parent", "command", "configs", "container_name", "cpu_count",
    "cpu_percent", "cpu_period", "cpu_quota", "cpu_rt_period", "cpu_rt_runtime", "cpu_shares", "cpus", "cpuset",
    "credential_spec", "depends_on", "deploy", "device_cgroup_rules", "devices", "dns", "dns_opt", "dns_search",
    "domainname", "entrypoint", "env_file", "environment", "expose", "external_links", "extra_hosts", "group_add",
    "healthcheck", "hostname", "image", "init", "ipc", "isolation", "labels", "links", "logging", "mac_address",
    "mem_limit", "mem_reservation", "mem_swappiness", "memswap_limit", "network_mode", "networks",
    "oom_kill_disable", "oom_score_adj", "pid", "pids_limit", "platform", "ports", "privileged", "profiles",
    "pull_policy", "read_only", "restart", "runtime", "scale", "secrets", "security_opt", "shm_size", "stdin_open",
    "stop_grace_period", "stop_signal", "storage_opt", "sysctls", "tmpfs", "tty", "ulimits", "user", "userns_mode",
    "volumes", "working_dir",
};

// The keys of a top-level secret or config in that schema, less "file".
constexpr std::string_view kComposeSecretKeys[] = {"driver", "driver_opts", "external", "labels", "name",
                                                   "template_driver"};
constexpr std::string_view kComposeConfigKeys[] = {"external", "labels", "name", "template_driver"};

// Whether ref's variables stand only in its tag, before its own digest at
// `at` ("app:${VERSION:-1}@sha256:...").
bool variablesOnlyInTag(std::string_view ref, size_t at) {
  const size_t dollar = ref.find('$');
  if (ref.substr(dollar, at - dollar).find('/') != std::string_view::npos) return false;  // not the last part
  const std::string_view named = ref.substr(0, dollar);
  const size_t tag = named.rfind(':');
  return tag != std::string_view::npos && (named.rfind('/') == std::string_view::npos || tag > named.rfind('/'));
}

// What a value of the env file would do to an image reference holding a
// variable, and what to write instead. Where the reference's own digest
// stands decides it: its last "@" outside every "$" form.
std::string_view imageVariableRefusal(std::string_view ref) {
  size_t digest = std::string_view::npos;
  bool atInVariable = false;  // as in "${T:-1@sha256:...}"
  for (size_t at = ref.find('@'); at != std::string_view::npos; at = ref.find('@', at + 1)) {
    const DollarState state = dollarStateAfter(DollarState::plain, ref.substr(0, at));
    if (state == DollarState::plain || state == DollarState::inName) {
      digest = at + 1 < ref.size() ? at : std::string_view::npos;
    } else {
      atInVariable = true;
    }
  }
  if (digest == std::string_view::npos ? atInVariable : holdsComposeVariable(ref.substr(digest + 1))) {
    return ", and the digest stands inside a variable: a value of the env file would replace it, and so choose the "
           "image — name the image itself, with its digest outside any variable";
  }
  if (digest == std::string_view::npos) {
    return ", so a value of the env file would choose the image — name the image itself";
  }
  if (variablesOnlyInTag(ref, digest)) {
    return ", so a value of the env file would change only the tag, which the digest after it overrides — write "
           "the tag out";
  }
  return ", so a value of the env file would choose the registry or repository the image comes from (the digest "
         "after it fixes only its content) — name the image itself";
}

// compose fills its variables into an image too, from the env file, whose
// values are the user's: a template that pins its images names them itself.
Status pinnedImage(const std::string& path, const json& value) {
  if (!value.is_string() || !holdsComposeVariable(value.get_ref<const std::string&>())) return {};
  return refuse(fmt::format("{} holds a \"$\" that compose would fill in{}", path,
                            imageVariableRefusal(value.get_ref<const std::string&>())));
}

Status pinnedService(const PolicyBody& body, const std::string& path, const json& service) {
  if (!service.is_object()) return refuse(fmt::format("{} must be a mapping", path));
  for (const auto& [key, member] : service.items()) {
    if (key.starts_with("x-")) continue;
    const std::string at = memberPlace(path, key);
    Status ok;
    if (key == "volumes") {
      ok = checkServiceVolumes(body, at, member);
    } else if (key == "tmpfs") {
      ok = checkTmpfsMounts(body, at, member);
    } else if (key == "environment") {
      ok = environment(body, at, member);
    } else if (key == "image") {
      ok = pinnedImage(at, member);
    } else if (key == "volumes_from") {
      ok = refuseComposeKey(path, key, std::ranges::find(kServiceRefusals, key, &KeyRefusal::key)->reason);
    } else if (std::ranges::find(kComposeServiceKeys, key) == std::end(kComposeServiceKeys)) {
      ok = refuseComposeKey(path, key, kNotAComposeKey);
    }
    if (!ok) return ok;
  }
  return {};
}

Status pinnedServices(const PolicyBody& body, const std::string& path, const json& value) {
  for (const auto& [name, service] : value.items()) {
    if (auto ok = pinnedService(body, memberPlace(path, name), service); !ok) return ok;
  }
  return {};
}

Status pinnedDefinitions(const std::string& path, const json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return refuse(fmt::format("{} must be a mapping", path));
  for (const auto& [name, definition] : value.items()) {
    if (definition.is_null()) continue;
    const std::string at = memberPlace(path, name);
    if (!definition.is_object()) return refuse(fmt::format("{} must be a mapping", at));
    for (const auto& [key, unused] : definition.items()) {
      if (!key.starts_with("x-") && std::ranges::find(keys, key) == keys.end()) {
        return refuseComposeKey(at, key, kNotAComposeKey);
      }
    }
  }
  return {};
}

Status pinnedSecrets(const PolicyBody&, const std::string& path, const json& value) {
  return pinnedDefinitions(path, value, kComposeSecretKeys);
}
Status pinnedConfigs(const PolicyBody&, const std::string& path, const json& value) {
  return pinnedDefinitions(path, value, kComposeConfigKeys);
}

// Networks reach no host path; compose checks their keys.
constexpr KeyRule kPinnedTopLevelKeys[] = {
    {"configs", pinnedConfigs},   {"networks", anyValue}, {"secrets", pinnedSecrets},
    {"services", pinnedServices}, {"version", composeVersion}, {"volumes", volumeDefinitions},
};

}  // namespace

Result<json> ReadComposeBody(std::string_view body) {
  // The reader refuses merge keys (compose would merge what the policy never
  // saw) and repeated keys, and bounds what aliases expand to.
  auto doc = manifest::parseYAML(body, manifest::Documents::One);
  if (!doc && is(doc.error(), manifest::ErrSeveralDocuments)) return refuse(doc.error().message());
  if (!doc) return fail(wrap("compose body: YAML parse error", std::move(doc.error())));
  if (doc->is_null()) return refuse("must be a non-empty YAML mapping");
  if (!doc->is_object()) return refuse("YAML parse error: yaml: document is not a mapping");
  return doc;
}

Status CheckComposeTree(const json& doc, const EnvValues& variables) {
  const json* servicesValue = manifest::mappingAt(doc, "services");
  if (servicesValue == nullptr || servicesValue->empty()) return refuse("services is required and must be a mapping");
  if (nestsDeeperThan(doc, kMaxComposeDepth)) {
    return refuse(fmt::format("nests deeper than {} levels, aliases expanded (compose reads no deeper)",
                              kMaxComposeDepth));
  }
  // The keys and what reaches the host first: a "$" is seldom what is wrong.
  const PolicyBody body{.volumes = manifest::mappingAt(doc, "volumes"),
                        .networks = manifest::mappingAt(doc, "networks"),
                        .services = servicesValue,
                        .variables = &variables};
  if (auto ok = CheckHostPathKeys(doc); !ok) return ok;
  if (auto ok = checkKeys(kTopLevelKeys, body, "", doc, false, kTopLevelRefusals); !ok) return ok;
  if (auto ok = refuseLineBreakKeys(doc); !ok) return ok;
  if (auto ok = checkInterpolation(doc, variables); !ok) return ok;
  return CheckCodeVariables(doc, variables);
}

Status CheckPinnedComposeTree(const json& doc, const EnvValues& variables) {
  // Without services, or with a "version" that is not a text, compose 1.29
  // reads the file in its first format, where every top-level key is a
  // service that none of the checks below would see as one.
  const json* servicesValue = manifest::mappingAt(doc, "services");
  if (servicesValue == nullptr || servicesValue->empty()) return refuse("services is required and must be a mapping");
  const PolicyBody body{.volumes = manifest::mappingAt(doc, "volumes"),
                        .networks = manifest::mappingAt(doc, "networks"),
                        .services = servicesValue,
                        .variables = &variables};
  if (const json* version = manifest::member(doc, "version")) {
    if (auto ok = composeVersion(body, "version", *version); !ok) return ok;
  }
  if (auto ok = CheckHostPathKeys(doc); !ok) return ok;
  if (auto ok = checkKeys(kPinnedTopLevelKeys, body, "", doc, /*extensions=*/true, kTopLevelRefusals); !ok) {
    return ok;
  }
  if (auto ok = refuseLineBreakKeys(doc); !ok) return ok;
  // compose reads keys as written: only values can name its environment, or
  // hold a "$" form that compose versions read differently (a value placed
  // in a command after one would be split where the check did not look).
  if (auto ok = readableVariables("", doc, variables); !ok) return ok;
  return CheckCodeVariables(doc, variables);
}

Result<json> ValidateComposeBody(std::string_view body, const EnvValues& variables) {
  auto doc = ReadComposeBody(body);
  if (!doc) return doc;
  if (auto ok = CheckComposeTree(*doc, variables); !ok) return fail(ok.error());
  return doc;
}

}  // namespace tessal::compose

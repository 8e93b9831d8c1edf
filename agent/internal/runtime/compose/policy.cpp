#include "agent/internal/runtime/compose/policy.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/place.h"
#include "common/json.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

std::unexpected<Error> refuse(std::string text) { return fail("compose body: " + text); }


// What the checks need to know of the whole body.
struct Body {
  const json* volumes = nullptr;  // the top-level volumes: their names are the declared ones

  bool declares(const std::string& name) const { return volumes != nullptr && volumes->contains(name); }
};

using Check = Status (*)(const Body& body, const std::string& path, const json& value);

struct Rule {
  std::string_view key;
  Check check;
};

// A key the table does not hold is refused, apart from keys beginning "x-"
// where `extensions` accepts them.
Status checkKeys(std::span<const Rule> rules, const Body& body, const std::string& path, const json& value,
                 bool extensions = false) {
  if (!value.is_object()) return refuse(fmt::format("{} must be a mapping", path));
  for (const auto& [key, member] : value.items()) {
    if (extensions && key.starts_with("x-")) continue;
    auto rule = std::ranges::find(rules, std::string_view(key), &Rule::key);
    if (rule == rules.end()) {
      if (path.empty()) return refuse(fmt::format("top-level key {} is not allowed", quote(key)));
      return refuse(fmt::format("{}: key {} is not allowed", path, quote(key)));
    }
    if (auto ok = rule->check(body, memberPlace(path, key), member); !ok) return ok;
  }
  return {};
}

// compose fills in "$NAME", "${NAME}", "${NAME:-default}" and their kin
// from its environment and the env file before it reads the file; "$$"
// stands for a plain "$".
bool interpolates(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    if (i + 1 < text.size() && text[i + 1] == '$') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

Status refuseInterpolation(const std::string& path) {
  return refuse(fmt::format("{} holds a \"$\" that compose would fill in (write \"$$\" for \"$\")", path));
}

Status uninterpolated(const std::string& path, const json& value) {
  if (value.is_string()) {
    if (interpolates(value.get_ref<const std::string&>())) return refuseInterpolation(path);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (interpolates(key)) return refuseInterpolation(memberPlace(path, key));
      if (auto ok = uninterpolated(memberPlace(path, key), member); !ok) return ok;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = uninterpolated(itemPlace(path, i), value[i]); !ok) return ok;
    }
  }
  return {};
}

// The service keys whose values may hold variables: they become only the
// container's own environment and command line.
bool takesVariables(std::string_view serviceKey) {
  return serviceKey == "environment" || serviceKey == "command" || serviceKey == "entrypoint";
}

Status checkInterpolation(const json& doc) {
  for (const auto& [key, value] : doc.items()) {
    if (interpolates(key)) return refuseInterpolation(key);
    if (key != "services" || !value.is_object()) {
      if (auto ok = uninterpolated(key, value); !ok) return ok;
      continue;
    }
    for (const auto& [name, service] : value.items()) {
      const std::string path = memberPlace("services", name);
      if (interpolates(name)) return refuseInterpolation(path);
      if (!service.is_object()) continue;  // refused as not a mapping
      for (const auto& [serviceKey, member] : service.items()) {
        const std::string memberPath = memberPlace(path, serviceKey);
        if (interpolates(serviceKey)) return refuseInterpolation(memberPath);
        if (!takesVariables(serviceKey)) {
          if (auto ok = uninterpolated(memberPath, member); !ok) return ok;
        } else if (serviceKey == "environment" && member.is_object()) {
          for (const auto& [variable, unused] : member.items()) {
            if (interpolates(variable)) return refuseInterpolation(memberPlace(memberPath, variable));
          }
        }
      }
    }
  }
  return {};
}

// Nothing in it reaches the host or another instance.
Status anyValue(const Body&, const std::string&, const json&) { return {}; }

// A Docker volume name, so "." and "..", paths and "~" are none.
bool isPlainVolumeName(const std::string& name) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9_.-]*");
  return RE2::FullMatch(name, re);
}

Status refuseVolumeName(const std::string& path, const std::string& name) {
  return refuse(fmt::format("{} {} is not a volume name (a letter or digit, then letters, digits, \"_\", \".\" "
                            "or \"-\")",
                            path, quote(name)));
}

// The key of a "KEY=value" entry, or of a mapping's member.
std::string entryKey(const std::string& entry) { return std::string(trimSpace(entry.substr(0, entry.find('=')))); }

// Calls `each` with the path and key of every member of a mapping or
// "KEY=value" entry of a list (labels, sysctls).
template <class Each>
Status eachEntryKey(const std::string& path, const json& value, Each each) {
  if (value.is_null()) return {};
  if (value.is_object()) {
    for (const auto& [key, unused] : value.items()) {
      if (auto ok = each(memberPlace(path, key), std::string(trimSpace(key))); !ok) return ok;
    }
    return {};
  }
  if (!value.is_array()) return refuse(fmt::format("{} must be a mapping or a list", path));
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) return refuse(fmt::format("{} must be a text", itemPlace(path, i)));
    if (auto ok = each(itemPlace(path, i), entryKey(value[i].get<std::string>())); !ok) return ok;
  }
  return {};
}

// The agent finds its containers, volumes and networks by these.
Status labels(const Body&, const std::string& path, const json& value) {
  return eachEntryKey(path, value, [](const std::string& at, const std::string& key) -> Status {
    if (key.starts_with("tessal.") || key.starts_with("com.docker.compose.")) {
      return refuse(fmt::format("{}: label {} is reserved (tessal.*, com.docker.compose.*)", at, quote(key)));
    }
    return {};
  });
}

// Every other option (seccomp, apparmor or systempaths unconfined, label
// disabling) opens a way to the host.
Status securityOptions(const Body&, const std::string& path, const json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return refuse(fmt::format("{} must be a list", path));
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != "no-new-privileges:true" && value[i] != "no-new-privileges=true") {
      return refuse(fmt::format("{} {} is not allowed (only \"no-new-privileges:true\")", itemPlace(path, i),
                                value[i].is_string() ? quote(value[i].get<std::string>())
                                                     : tessal::json::encode(value[i])));
    }
  }
  return {};
}

// Only what lives in the container's own network and IPC namespaces.
bool isNamespacedSysctl(const std::string& key) {
  static const RE2 re(
      R"((net\.|fs\.mqueue\.)[A-Za-z0-9_.-]+|kernel\.(msgmax|msgmnb|msgmni|sem|shmall|shmmax|shmmni|shm_rmid_forced))");
  return RE2::FullMatch(key, re);
}

Status sysctls(const Body&, const std::string& path, const json& value) {
  return eachEntryKey(path, value, [](const std::string& at, const std::string& key) -> Status {
    if (isNamespacedSysctl(key)) return {};
    return refuse(fmt::format(
        "{}: sysctl {} is not allowed (only net.*, fs.mqueue.* and the IPC namespace's kernel.msg*, kernel.sem, "
        "kernel.shm*)",
        at, quote(key)));
  });
}

// Without "dev" and "suid" the engine keeps its own nodev and nosuid.
bool isTmpfsOption(std::string_view option) {
  static constexpr std::array<std::string_view, 10> kAllowed = {"size", "mode",   "uid",  "gid",    "ro",
                                                                "rw",   "noexec", "exec", "nosuid", "nodev"};
  return std::ranges::find(kAllowed, option.substr(0, option.find('='))) != kAllowed.end();
}

Status tmpfsMount(const std::string& path, const json& value) {
  if (!value.is_string()) return refuse(fmt::format("{} must be a text", path));
  const std::string& text = value.get_ref<const std::string&>();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {};
  std::string_view options = std::string_view(text).substr(colon + 1);
  for (size_t start = 0; start <= options.size();) {
    size_t end = std::min(options.find(',', start), options.size());
    std::string_view option = options.substr(start, end - start);
    if (!isTmpfsOption(option)) {
      return refuse(fmt::format("{}: tmpfs option {} is not allowed", path, quote(option)));
    }
    start = end + 1;
  }
  return {};
}

Status tmpfsMounts(const Body&, const std::string& path, const json& value) {
  if (value.is_null()) return {};
  if (!value.is_array()) return tmpfsMount(path, value);
  for (size_t i = 0; i < value.size(); ++i) {
    if (auto ok = tmpfsMount(itemPlace(path, i), value[i]); !ok) return ok;
  }
  return {};
}

Status mountType(const Body&, const std::string& path, const json& value) {
  if (value == "volume" || value == "tmpfs") return {};
  return refuse(fmt::format("{} must be \"volume\" or \"tmpfs\"", path));
}

// Empty: an anonymous volume of the container's own.
Status volumeSource(const Body& body, const std::string& path, const json& value) {
  if (!value.is_string()) return refuse(fmt::format("{} must be a text", path));
  const std::string& name = value.get_ref<const std::string&>();
  if (name.empty()) return {};
  if (!isPlainVolumeName(name)) return refuseVolumeName(path, name);
  if (!body.declares(name)) return refuse(fmt::format("{} references undeclared named volume {}", path, quote(name)));
  return {};
}

constexpr Rule kVolumeOptionKeys[] = {{"nocopy", anyValue}};
constexpr Rule kTmpfsOptionKeys[] = {{"mode", anyValue}, {"size", anyValue}};

Status volumeOptions(const Body& body, const std::string& path, const json& value) {
  return checkKeys(kVolumeOptionKeys, body, path, value);
}
Status tmpfsOptions(const Body& body, const std::string& path, const json& value) {
  return checkKeys(kTmpfsOptionKeys, body, path, value);
}

// The long form of a service's volume entry.
constexpr Rule kMountKeys[] = {
    {"read_only", anyValue},   {"source", volumeSource}, {"target", anyValue},
    {"tmpfs", tmpfsOptions},   {"type", mountType},      {"volume", volumeOptions},
};

Status longMount(const Body& body, const std::string& path, const json& entry) {
  // The type first: the other keys mean what it says.
  if (auto ok = mountType(body, memberPlace(path, "type"), entry.value("type", json())); !ok) return ok;
  if (auto ok = checkKeys(kMountKeys, body, path, entry); !ok) return ok;
  if (entry["type"] == "tmpfs" && entry.contains("source")) {
    return refuse(fmt::format("{}: a tmpfs mount takes no source", path));
  }
  return {};
}

// The modes of a short volume entry: none reaches the host.
bool isShortMountMode(std::string_view mode) { return mode == "ro" || mode == "rw" || mode == "nocopy"; }

// "NAME:/target[:mode]" naming a declared volume. compose v2 takes a one-letter
// name before ":" for a Windows drive, and docker-compose 1.29 does so too
// when its settings say so: names are two characters or more.
Status shortMount(const Body& body, const std::string& path, const std::string& text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(std::string_view(text).substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string name(parts[0]);
  if (!name.empty() && (name[0] == '/' || name[0] == '.' || name[0] == '~')) {
    return refuse(fmt::format(
        "{} host bind mounts are forbidden — use a named volume declared under top-level volumes:", path));
  }
  if (parts.size() < 2 || parts.size() > 3) {
    return refuse(fmt::format("{} {} is not NAME:/target[:mode]", path, quote(text)));
  }
  if (name.size() < 2) {
    return refuse(fmt::format("{} volume name {} is shorter than two characters (a drive letter to compose)", path,
                              quote(name)));
  }
  if (!body.declares(name)) {
    return refuse(fmt::format("{} references undeclared named volume {}", path, quote(name)));
  }
  if (!parts[1].starts_with('/')) {
    return refuse(fmt::format("{} target {} is not an absolute path", path, quote(parts[1])));
  }
  if (parts.size() == 3 && !isShortMountMode(parts[2])) {
    return refuse(fmt::format("{} mode {} is not allowed (only \"ro\", \"rw\" or \"nocopy\")", path,
                              quote(parts[2])));
  }
  return {};
}

Status serviceVolumes(const Body& body, const std::string& path, const json& value) {
  if (!value.is_array()) return refuse(fmt::format("{} must be an array", path));
  for (size_t i = 0; i < value.size(); ++i) {
    const json& entry = value[i];
    Status ok;
    if (entry.is_object()) {
      ok = longMount(body, itemPlace(path, i), entry);
    } else if (entry.is_string()) {
      ok = shortMount(body, itemPlace(path, i), entry.get<std::string>());
    } else {
      ok = refuse(fmt::format("{} must be a string or object", itemPlace(path, i)));
    }
    if (!ok) return ok;
  }
  return {};
}

// Keys of a service; every key beginning "x-" is accepted as well.
constexpr Rule kServiceKeys[] = {
    {"cap_drop", anyValue},
    {"command", anyValue},
    {"cpus", anyValue},
    {"depends_on", anyValue},
    {"entrypoint", anyValue},
    {"environment", anyValue},
    {"healthcheck", anyValue},
    {"image", anyValue},
    {"init", anyValue},
    {"labels", labels},
    {"mem_limit", anyValue},
    // Networks the file declares, which compose names after the project.
    {"networks", anyValue},
    {"read_only", anyValue},
    {"restart", anyValue},
    {"security_opt", securityOptions},
    {"shm_size", anyValue},
    {"stop_grace_period", anyValue},
    {"stop_signal", anyValue},
    {"sysctls", sysctls},
    {"tmpfs", tmpfsMounts},
    {"user", anyValue},
    {"volumes", serviceVolumes},
    {"working_dir", anyValue},
};

// In name order: the tree's mappings iterate in ascending byte order.
Status services(const Body& body, const std::string& path, const json& value) {
  for (const auto& [name, service] : value.items()) {
    if (auto ok = checkKeys(kServiceKeys, body, memberPlace(path, name), service, /*extensions=*/true); !ok) return ok;
  }
  return {};
}

// Without "name", "external", "driver" or "driver_opts": compose names each
// after the project, so none reaches another instance's or the host's.
constexpr Rule kDefinitionKeys[] = {{"labels", labels}, {"x-tessal-data", anyValue}};

Status definitions(const Body& body, const std::string& path, const json& value, bool volumeNames) {
  if (value.is_null()) return {};
  if (!value.is_object()) return refuse(fmt::format("{} must be a mapping", path));
  for (const auto& [name, definition] : value.items()) {
    if (volumeNames && !isPlainVolumeName(name)) return refuseVolumeName(path + ": name", name);
    if (definition.is_null()) continue;
    if (auto ok = checkKeys(kDefinitionKeys, body, memberPlace(path, name), definition); !ok) return ok;
  }
  return {};
}

Status volumeDefinitions(const Body& body, const std::string& path, const json& value) {
  return definitions(body, path, value, true);
}
Status networkDefinitions(const Body& body, const std::string& path, const json& value) {
  return definitions(body, path, value, false);
}

constexpr Rule kTopLevelKeys[] = {
    // The driver names the project on the command line, which wins.
    {"name", anyValue},
    {"networks", networkDefinitions},
    {"services", services},
    {"version", anyValue},
    {"volumes", volumeDefinitions},
    {"x-tessal-data", anyValue},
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

Status CheckComposeTree(const json& doc) {
  const json* servicesValue = manifest::mappingAt(doc, "services");
  if (servicesValue == nullptr || servicesValue->empty()) return refuse("services is required and must be a mapping");
  if (auto ok = checkInterpolation(doc); !ok) return ok;
  return checkKeys(kTopLevelKeys, Body{.volumes = manifest::mappingAt(doc, "volumes")}, "", doc);
}

Result<json> ValidateComposeBody(std::string_view body) {
  auto doc = ReadComposeBody(body);
  if (!doc) return doc;
  if (auto ok = CheckComposeTree(*doc); !ok) return fail(ok.error());
  return doc;
}

}  // namespace tessal::compose

#include "agent/internal/runtime/compose/policy.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/internal/manifest/tree.h"

namespace tessal::compose {
namespace {

using nlohmann::json;
using Reasons = std::map<std::string, std::string, std::less<>>;

const std::set<std::string, std::less<>> kAllowedTopLevel = {"services", "volumes", "networks", "version", "name"};
constexpr std::string_view kDataExtension = "x-tessal-data";

const std::set<std::string, std::less<>> kAllowedServiceKeys = {
    "image",   "command",  "entrypoint", "environment", "volumes",  "depends_on",        "healthcheck", "restart",
    "labels",  "networks", "tmpfs",      "read_only",   "user",     "working_dir",       "cap_drop",    "security_opt",
    "sysctls", "shm_size", "mem_limit",  "cpus",        "init",     "stop_grace_period", "stop_signal"};

const Reasons kForbiddenServiceKeys = {
    {"build", "templates ship images, never build on the device"},
    {"network_mode", "bundle isolation requires tessal-managed networks"},
    {"privileged", "defeats sandboxing"},
    {"cap_add", "closed list — not permitted"},
    {"devices", "closed list — device access not permitted"},
    {"pid", "namespace bypass not allowed"},
    {"ipc", "namespace bypass not allowed"},
    {"uts", "namespace bypass not allowed"},
    {"ports", "host port mapping is owned by the device Caddy via the exposed service/port"},
    {"expose", "use the primary service/port to expose ports"},
    {"secrets", "use tessal's ${secret.x} substitution"},
    {"configs", "use tessal's ${cfg.x} substitution"},
    {"extends", "no external compose files allowed"},
    {"profiles", "all declared services must always run"},
    {"external_links", "cross-bundle wiring not allowed"},
    {"links", "use depends_on instead"},
    {"userns_mode", "namespace bypass not allowed"},
    {"cgroup_parent", "not allowed"},
    {"pids_limit", "not allowed"},
    {"env_file", "reads an arbitrary agent-readable host file — use environment: with ${cfg.x}/${secret.x}"},
};

const Reasons kForbiddenVolumeKeys = {
    {"driver", "custom volume drivers can bind-mount the host filesystem"},
    {"driver_opts", "driver_opts can bind-mount the host filesystem"},
    {"external", "external volumes can mount another instance's data"},
    {"name", "explicit volume names can target another instance's volume"},
};

const Reasons kForbiddenNetworkKeys = {
    {"external", "external networks can join tessal-edge / other bundles"},
    {"name", "explicit network names can target tessal-managed networks"},
    {"driver", "custom network drivers (e.g. macvlan) bypass bundle isolation"},
    {"driver_opts", "network driver_opts bypass bundle isolation"},
};

std::unexpected<Error> refuse(std::string text) { return fail("compose body: " + text); }

Status validateTopLevelDefs(std::string_view kind, const json& defs, const Reasons& refused) {
  for (const auto& [name, def] : defs.items()) {
    if (def.is_null()) continue;
    if (!def.is_object()) return refuse(fmt::format("{} {} definition must be a mapping", kind, quote(name)));
    for (const auto& [key, value] : def.items()) {
      if (key.starts_with("x-")) {
        if (key == kDataExtension) continue;
        return refuse(fmt::format("{} {} forbidden extension {} (only x-tessal-data allowed)", kind, quote(name),
                                  quote(key)));
      }
      if (auto it = refused.find(key); it != refused.end()) {
        return refuse(fmt::format("{} {}.{} forbidden — {}", kind, quote(name), key, it->second));
      }
      if (key != "labels") return refuse(fmt::format("{} {} unknown key {}", kind, quote(name), quote(key)));
    }
  }
  return {};
}

Status validateServiceVolumes(const std::string& service, const json& volumes, const json& declared) {
  if (!volumes.is_array()) return refuse(fmt::format("services.{}.volumes must be an array", service));
  for (size_t i = 0; i < volumes.size(); ++i) {
    const json& entry = volumes[i];
    if (entry.is_object()) {
      if (auto type = entry.find("type"); type != entry.end() && *type == "bind") {
        return refuse(
            fmt::format("services.{}.volumes[{}] host bind mounts are forbidden — use a named volume", service, i));
      }
      auto source = entry.find("source");
      if (source != entry.end() && source->is_string() && !source->get<std::string>().empty() &&
          !declared.contains(source->get<std::string>())) {
        return refuse(fmt::format("services.{}.volumes[{}] references undeclared named volume {}", service, i,
                                  quote(source->get<std::string>())));
      }
      continue;
    }
    if (entry.is_string()) {
      const std::string& text = entry.get_ref<const std::string&>();
      const std::string part = text.substr(0, text.find(':'));
      if (!part.empty() && (part[0] == '/' || part[0] == '.' || part[0] == '~')) {
        return refuse(fmt::format(
            "services.{}.volumes[{}] host bind mounts are forbidden — use a named volume declared under top-level "
            "volumes:",
            service, i));
      }
      if (part.empty() || !declared.contains(part)) {
        return refuse(
            fmt::format("services.{}.volumes[{}] references undeclared named volume {}", service, i, quote(part)));
      }
      continue;
    }
    return refuse(fmt::format("services.{}.volumes[{}] must be a string or object", service, i));
  }
  return {};
}

Status validateService(const std::string& name, const json& service, const json& declaredVolumes) {
  if (!service.is_object()) return refuse(fmt::format("services.{} must be a mapping", name));
  for (const auto& [key, value] : service.items()) {
    if (key.starts_with("x-")) continue;
    if (auto it = kForbiddenServiceKeys.find(key); it != kForbiddenServiceKeys.end()) {
      return refuse(fmt::format("services.{}.{} forbidden — {}", name, key, it->second));
    }
    if (!kAllowedServiceKeys.contains(key)) return refuse(fmt::format("services.{}.{} unknown key", name, key));
    if (key == "volumes") {
      if (auto ok = validateServiceVolumes(name, value, declaredVolumes); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

Status ValidateComposeBody(std::string_view body) {
  // The reader refuses YAML merge keys: the compose tool would merge what
  // this check never saw.
  auto doc = manifest::parseYAML(body);
  if (!doc) return fail(wrap("compose body: YAML parse error", std::move(doc.error())));
  if (doc->is_null()) return refuse("must be a non-empty YAML mapping");
  if (!doc->is_object()) return refuse("YAML parse error: yaml: document is not a mapping");

  // The tree's mappings iterate in ascending byte order of their keys.
  for (const auto& [key, value] : doc->items()) {
    if (key.starts_with("x-")) {
      if (key == kDataExtension) continue;
      return refuse(fmt::format("forbidden extension {} (only x-tessal-* allowed)", quote(key)));
    }
    if (!kAllowedTopLevel.contains(key)) return refuse(fmt::format("forbidden top-level key {}", quote(key)));
  }

  const json* services = manifest::mappingAt(*doc, "services");
  if (services == nullptr || services->empty()) return refuse("services is required and must be a mapping");

  static const json kNone = json::object();
  const json* volumes = manifest::mappingAt(*doc, "volumes");
  if (volumes != nullptr) {
    if (auto ok = validateTopLevelDefs("volume", *volumes, kForbiddenVolumeKeys); !ok) return ok;
  }
  if (const json* networks = manifest::mappingAt(*doc, "networks")) {
    if (auto ok = validateTopLevelDefs("network", *networks, kForbiddenNetworkKeys); !ok) return ok;
  }
  for (const auto& [name, service] : services->items()) {
    if (auto ok = validateService(name, service, volumes != nullptr ? *volumes : kNone); !ok) return ok;
  }
  return {};
}

}  // namespace tessal::compose

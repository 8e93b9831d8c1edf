// The system runtime spec (read by the host-service driver) from
// spec.runtime.system, whose members are snake_case like the spec itself.

#include <string>

#include <fmt/format.h>

#include "agent/internal/manifest/placeholders.h"
#include "agent/internal/manifest/runtime_specs.h"
#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/tree.h"
#include "common/error.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// Each item is turned to text with toString and, when a Substituter is given, passed through
// substitution. Hardware groups and devices are passed nullptr, so they reach the output
// literally.
json textList(const json& list, const Substituter* sub) {
  json out = json::array();
  for (const auto& item : list) out.push_back(sub != nullptr ? sub->string(toString(item)) : toString(item));
  return out;
}

// Copies one flavour block into the snake_case output, substituting text members, args and env
// values. A host service (managed false) returns right after env, so hardware and listen_ports are
// carried only for managed services.
json flavourBlock(const json& block, const Substituter& sub, bool managed) {
  json out = json::object();
  for (const char* key : {"kind", "binary", "binary_url", "binary_digest", "archive", "data_dir"}) {
    const auto& value = valueAt(block, key);
    // Missing, non-text or empty values of these keys are left out rather than written as empty
    // strings.
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      out[key] = sub.string(value.get_ref<const std::string&>());
    }
  }
  if (const auto* args = listAt(block, "args")) out["args"] = textList(*args, &sub);
  if (const auto* env = mappingAt(block, "env")) {
    json resolved = json::object();
    // Each env value is made text before substitution, whatever its type in the manifest.
    for (const auto& [name, value] : env->items()) resolved[name] = sub.string(toString(value));
    out["env"] = std::move(resolved);
  }
  if (!managed) return out;
  if (const auto* hardware = mappingAt(block, "hardware")) {
    json access = json::object();
    if (const auto* groups = listAt(*hardware, "groups")) access["groups"] = textList(*groups, nullptr);
    if (const auto* devices = listAt(*hardware, "devices")) access["devices"] = textList(*devices, nullptr);
    out["hardware"] = std::move(access);
  }
  if (const auto* ports = listAt(block, "listen_ports")) {
    json listen = json::array();
    for (const auto& port : *ports) listen.push_back(toInt(port));
    out["listen_ports"] = std::move(listen);
  }
  return out;
}

// files, exclusivity_group and services, shared by managed services and kiosks.
void addInstanceMembers(json& out, const json& spec, const json& system, const Substituter& sub) {
  // An absent or empty files list adds nothing, and items that are not mappings are skipped. Path
  // and content are substituted, while mode is copied as written and only when non-empty.
  if (const auto* files = listAt(system, "files"); files != nullptr && !files->empty()) {
    json list = json::array();
    for (const auto& item : *files) {
      if (!item.is_object()) continue;
      json file = {{"path", sub.string(toString(valueAt(item, "path")))},
                   {"content", sub.string(toString(valueAt(item, "content")))}};
      if (auto mode = toString(valueAt(item, "mode")); !mode.empty()) file["mode"] = mode;
      list.push_back(std::move(file));
    }
    out["files"] = std::move(list);
  }
  // exclusivityGroup is read from the spec itself, not from runtime.system.
  if (auto group = toString(valueAt(spec, "exclusivityGroup")); !group.empty()) out["exclusivity_group"] = group;
}

// Services come from the top level of the spec, camelCase in and snake_case out; only the
// managed-service branch calls this.
void addServices(json& out, const json& spec) {
  const auto* services = listAt(spec, "services");
  if (services == nullptr || services->empty()) return;
  json list = json::array();
  for (const auto& item : *services) {
    if (!item.is_object()) continue;
    json service = {{"name", toString(valueAt(item, "name"))},
                    {"target_type", toString(valueAt(item, "targetType"))},
                    {"target_port", toInt(valueAt(item, "targetPort"))}};
    if (auto path = toString(valueAt(item, "appPath")); !path.empty()) service["app_path"] = path;
    list.push_back(std::move(service));
  }
  out["services"] = std::move(list);
}

}  // namespace

// Works in a fixed order. First it refuses the unitTemplate flavour. Then it refuses line breaks
// or NUL in top-level config texts and in env values the block or config refer to. Only then does
// it require exactly one flavour and build that flavour's output.
Result<json> buildSystemSpec(const json& spec, const json& config, const Substituter& sub) {
  const auto* system = mappingAt(valueAt(spec, "runtime"), "system");
  if (system == nullptr) return fail("manifest missing spec.runtime.system");
  if (member(*system, "unitTemplate") != nullptr) {
    return fail("the free-form unitName/unitTemplate system flavor was withdrawn (spec v2.8) — use managed_service");
  }
  // These values reach unit files and command lines of the host.
  constexpr std::string_view kLineBreaks("\0\n\r", 3);
  // Only top-level string values are checked. For example, {"motd": "a\nb"} fails with "motd"
  // quoted in the message, while a line break inside a nested value is not seen here.
  for (const auto& [key, value] : config.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().find_first_of(kLineBreaks) != std::string::npos) {
      return fail(fmt::format("config value for {} contains a control character (not allowed in a system template)",
                              quote(key)));
    }
  }
  // So do the agent's environment variables the block names, directly or
  // through a configuration value.
  for (const auto& name : findUnresolvedPlaceholders(system->dump(-1, ' ', false, json::error_handler_t::replace) +
                                                config.dump(-1, ' ', false, json::error_handler_t::replace))) {
    // The block and the config are dumped together, with invalid UTF-8 replaced instead of
    // throwing, so a config value naming an env placeholder is caught too. Only names starting
    // with "env." are checked against the value sub would insert.
    if (!name.starts_with("env.")) continue;
    // The message drops the "env." prefix via substr(4).
    if (auto value = sub.value(name); value && value->find_first_of(kLineBreaks) != std::string::npos) {
      return fail(fmt::format("environment variable {} contains a control character (not allowed in a system "
                              "template)",
                              quote(name.substr(4))));
    }
  }

  const auto* hostService = mappingAt(*system, "host_service");
  const auto* managedService = mappingAt(*system, "managed_service");
  const bool kiosk = member(*system, "kiosk") != nullptr;
  // kiosk counts whenever its key exists, even as null, while the other two must be mappings. Zero
  // flavours is reported as an unsupported system type, more than one as a conflict.
  const int flavours = (hostService != nullptr) + (managedService != nullptr) + kiosk;
  if (flavours == 0) return fail(fmt::format("unsupported runtime.type {} (agent supports container, compose)", quote("system")));
  if (flavours > 1) return fail("spec.runtime.system: host_service, managed_service and kiosk are mutually exclusive");

  json out = json::object();
  if (hostService != nullptr) {
    out["host_service"] = flavourBlock(*hostService, sub, false);
  } else if (managedService != nullptr) {
    out["managed_service"] = flavourBlock(*managedService, sub, true);
    addInstanceMembers(out, spec, *system, sub);
    addServices(out, spec);
  } else {
    // A kiosk has no settings of its own, only an empty object plus files and exclusivity_group;
    // it gets no services list.
    out["kiosk"] = json::object();
    addInstanceMembers(out, spec, *system, sub);
  }
  return out;
}

}  // namespace tessal::manifest

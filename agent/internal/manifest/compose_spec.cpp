// The compose runtime spec (read by the compose driver) from
// spec.runtime.compose. The body keeps every placeholder as written: the
// driver places the values into the tree it reads from the body, never into
// its text. Those resolved here (instance.id, template.id, env.NAME when the
// agent's environment sets it) go beside it, by name.

#include <map>
#include <string>

#include "agent/internal/manifest/placeholders.h"
#include "agent/internal/manifest/runtime_specs.h"
#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/schema.h"
#include "agent/internal/manifest/tree.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Every user value as text, secrets included.
std::map<std::string, std::string> flatten(const json& config) {
  std::map<std::string, std::string> flat;
  for (const auto& [key, value] : config.items()) flat[key] = toString(value);
  return flat;
}

// The values of the body's placeholders that resolve here, other than the
// configuration's (the driver has those).
json bodyValuesOf(std::string_view body, const Substituter& sub) {
  json values = json::object();
  for (const auto& name : findUnresolvedPlaceholders(body)) {
    if (name.starts_with("cfg.")) continue;
    if (auto value = sub.value(name)) values[name] = std::move(*value);
  }
  return values;
}

json servicesOf(const json& spec, const Substituter& sub, const std::string& primary) {
  json services = json::array();
  if (const auto* list = listAt(spec, "services")) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      std::string target = sub.cfgOnly(toString(valueAt(item, "targetService")));
      json service = {{"name", toString(valueAt(item, "name"))},
                      {"targetService", target.empty() ? primary : target},
                      {"targetPort", toInt(sub.cfgOnly(toString(valueAt(item, "targetPort"))))}};
      if (auto path = toString(valueAt(item, "appPath")); !path.empty()) service["appPath"] = path;
      services.push_back(std::move(service));
    }
  }
  return services;
}

}  // namespace

Result<json> buildComposeSpec(const json& spec, const json& config, const Substituter& sub) {
  const auto* c = mappingAt(valueAt(spec, "runtime"), "compose");
  if (c == nullptr) return fail("manifest missing spec.runtime.compose");
  std::string body = toString(valueAt(*c, "body"));
  if (isBlank(body)) return fail("manifest missing spec.runtime.compose.body");

  const auto flat = flatten(config);
  std::string primary = sub.cfgOnly(toString(valueAt(*c, "primaryService")));
  if (primary.empty()) return fail("manifest missing spec.runtime.compose.primaryService");
  int64_t port = toInt(json(sub.cfgOnly(toString(valueAt(*c, "primaryPort")))));
  if (port == 0) return fail("manifest missing spec.runtime.compose.primaryPort");

  json out = {{"compose_body", body},
              {"primary_service", primary},
              {"primary_port", port},
              {"secrets_schema", secretsSchemaOf(spec)},
              {"services", servicesOf(spec, sub, primary)},
              {"config", flat}};
  if (auto values = bodyValuesOf(body, sub); !values.empty()) out["body_values"] = std::move(values);
  if (const auto* digests = mappingAt(*c, "imageDigests")) {
    json pinned = json::object();
    for (const auto& [image, digest] : digests->items()) pinned[image] = toString(digest);
    if (!pinned.empty()) out["image_digests"] = std::move(pinned);
  }
  json secretEnvKeys = json::array();
  if (const auto* secrets = listAt(spec, "secrets")) {
    for (const auto& item : *secrets) {
      if (auto key = toString(item); !key.empty()) secretEnvKeys.push_back(std::move(key));
    }
  }
  out["secret_env_keys"] = std::move(secretEnvKeys);
  if (toBool(valueAt(*c, "allowUnpinnedImages"))) out["allow_unpinned_images"] = true;
  if (const auto& envKey = valueAt(*c, "envConfigKey"); envKey.is_string()) {
    auto it = flat.find(envKey.get<std::string>());
    if (it != flat.end() && !it->second.empty()) out["env_file"] = it->second;
  }
  if (int64_t mb = requiredDiskMb(spec, config); mb != 0) out["min_disk_mb"] = mb;
  return out;
}

}  // namespace tessal::manifest

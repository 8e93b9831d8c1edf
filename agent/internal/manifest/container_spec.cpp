// The container runtime spec (read by the container driver) from
// spec.runtime.container.

#include <string>

#include "agent/internal/manifest/runtime_specs.h"
#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/schema.h"
#include "agent/internal/manifest/tree.h"

namespace tessal::manifest {
namespace {

using nlohmann::json;

// Used when a secret field's "length" is absent or resolves to 0.
constexpr int64_t kDefaultSecretLength = 32;

// env as a mapping, or as a list of "NAME=value" texts (the name must not be
// empty; other items are skipped). Values are resolved, names kept.
json envOf(const json& c, const Substituter& sub) {
  json env = json::object();
  const auto& source = valueAt(c, "env");
  // In the mapping form, every value is resolved through the substituter and the names are used as
  // they are.
  if (source.is_object()) {
    for (const auto& [name, value] : source.items()) env[name] = sub.string(toString(value));
  } else if (source.is_array()) {
    for (const auto& item : source) {
      if (!item.is_string()) continue;
      const auto& text = item.get_ref<const std::string&>();
      // The split is at the first "=", so "A=b=c" gives A → "b=c", and "A=" gives an empty value.
      auto eq = text.find('=');
      // Items with no "=" and items such as "=x" with an empty name are skipped.
      if (eq == std::string::npos || eq == 0) continue;
      // When the same name appears twice in the list, the later item overwrites the earlier one.
      env[text.substr(0, eq)] = sub.string(text.substr(eq + 1));
    }
  }
  return env;
}

// Port numbers go through toInt without the substituter, so placeholders in them are not expanded.
// Items that are not mappings are skipped.
json portsOf(const json& c) {
  json ports = json::array();
  if (const auto* list = listAt(c, "ports")) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      ports.push_back({{"host", toInt(valueAt(item, "host"))}, {"container", toInt(valueAt(item, "container"))}});
    }
  }
  return ports;
}

// Source and target are resolved; "readOnly" is written only when true, so an absent key means
// writable.
json volumesOf(const json& c, const Substituter& sub) {
  json volumes = json::array();
  if (const auto* list = listAt(c, "volumes")) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      json volume = {{"source", sub.string(toString(valueAt(item, "source")))},
                     {"target", sub.string(toString(valueAt(item, "target")))}};
      if (toBool(valueAt(item, "readOnly"))) volume["readOnly"] = true;
      volumes.push_back(std::move(volume));
    }
  }
  return volumes;
}

// Services are not resolved: their placeholders surface as unset values.
json servicesOf(const json& spec) {
  json services = json::array();
  if (const auto* list = listAt(spec, "services")) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      json service = {{"name", toString(valueAt(item, "name"))}, {"targetPort", toInt(valueAt(item, "targetPort"))}};
      // The optional keys are written only when they are non-empty.
      if (auto type = toString(valueAt(item, "targetType")); !type.empty()) service["targetType"] = type;
      if (auto path = toString(valueAt(item, "appPath")); !path.empty()) service["appPath"] = path;
      services.push_back(std::move(service));
    }
  }
  return services;
}

// Keeps the output free of empty lists and mappings; the callers here pass only arrays or objects.
void putIfNotEmpty(json& out, const char* key, json value) {
  if (!value.empty()) out[key] = std::move(value);
}

}  // namespace

// Builds the secrets schema shown by the runtime spec: items without a "key" are skipped, a zero
// or missing length becomes 32, and "charset" is kept only when it is set.
json secretsSchemaOf(const json& spec) {
  json fields = json::array();
  if (const auto* list = listAt(spec, "secretsSchema")) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      std::string key = toString(valueAt(item, "key"));
      if (key.empty()) continue;
      int64_t length = toInt(valueAt(item, "length"));
      json field = {{"key", key}, {"length", length == 0 ? kDefaultSecretLength : length}};
      if (auto charset = toString(valueAt(item, "charset")); !charset.empty()) field["charset"] = charset;
      fields.push_back(std::move(field));
    }
  }
  return fields;
}

Result<json> buildContainerSpec(const json& spec, const json& config, const Substituter& sub) {
  const auto* c = mappingAt(valueAt(spec, "runtime"), "container");
  if (c == nullptr) return fail("manifest missing spec.runtime.container");

  const auto& imageSource = valueAt(*c, "image");
  // An image that is not a string counts as missing, just like one that resolves to "".
  std::string image = imageSource.is_string() ? sub.string(imageSource.get_ref<const std::string&>()) : "";
  if (image.empty()) return fail("manifest spec.runtime.container.image is required");

  json out = {{"image", image}};
  // The network is kept only when it resolves to a non-empty value.
  if (const auto& network = valueAt(*c, "network"); network.is_string()) {
    if (auto resolved = sub.string(network.get_ref<const std::string&>()); !resolved.empty()) out["network"] = resolved;
  }
  putIfNotEmpty(out, "env", envOf(*c, sub));
  if (const auto* cmd = listAt(*c, "cmd")) {
    json args = json::array();
    // Every cmd item is resolved, and items that are not strings go through toString first; an
    // empty list is left out.
    for (const auto& item : *cmd) args.push_back(sub.string(toString(item)));
    putIfNotEmpty(out, "cmd", std::move(args));
  }
  putIfNotEmpty(out, "ports", portsOf(*c));
  putIfNotEmpty(out, "volumes", volumesOf(*c, sub));
  if (const auto* labels = mappingAt(*c, "labels")) {
    json resolved = json::object();
    for (const auto& [name, value] : labels->items()) resolved[name] = sub.string(toString(value));
    putIfNotEmpty(out, "labels", std::move(resolved));
  }
  putIfNotEmpty(out, "services", servicesOf(spec));
  putIfNotEmpty(out, "secretsSchema", secretsSchemaOf(spec));
  // The disk requirement is written only when it is non-zero.
  if (int64_t mb = requiredDiskMb(spec, config); mb != 0) out["min_disk_mb"] = mb;
  return out;
}

}  // namespace tessal::manifest

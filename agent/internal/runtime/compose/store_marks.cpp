#include "agent/internal/runtime/compose/store_marks.h"

#include <string>

namespace tessal::compose {
namespace {

using nlohmann::json;

// compose takes labels as a mapping or as a list of "KEY=VALUE" (a bare
// "KEY" meaning an empty value).
void setLabels(json& labels, const json& ours) {
  if (labels.is_array()) {
    json kept = json::array();
    for (const json& entry : labels) {
      const std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
      if (!ours.contains(text.substr(0, text.find('=')))) kept.push_back(entry);
    }
    for (const auto& [key, value] : ours.items()) kept.push_back(key + "=" + value.get<std::string>());
    labels = std::move(kept);
    return;
  }
  if (!labels.is_object()) labels = json::object();
  for (const auto& [key, value] : ours.items()) labels[key] = value;
}

// As docker-compose 1.29 reads "external" (Python's truth of the value): an
// empty mapping, false or null is not external, and compose makes the object.
bool external(const json& value) {
  if (value.is_structured() || value.is_string()) return !value.empty();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  return false;
}

// Each definition of a top-level section ("volumes", "networks").
void markDefinitions(json& section, const json& ours) {
  if (!section.is_object()) return;
  for (auto& [name, definition] : section.items()) {
    if (!definition.is_object()) definition = json::object();
    if (auto it = definition.find("external"); it != definition.end()) {
      if (external(*it)) continue;
      // Made by compose all the same; other readers take "external: {}" for
      // external, so it goes.
      definition.erase(it);
    }
    setLabels(definition["labels"], ours);
  }
}

}  // namespace

void markStoreObjects(json& tree, const json& labels) {
  if (!tree.is_object()) return;
  if (auto services = tree.find("services"); services != tree.end() && services->is_object()) {
    for (auto& [name, service] : services->items()) {
      if (service.is_object()) setLabels(service["labels"], labels);
    }
  }
  if (auto volumes = tree.find("volumes"); volumes != tree.end()) markDefinitions(*volumes, labels);
  // The default network is made like a declared one; declaring it carries
  // the labels to it.
  json& networks = tree["networks"];
  if (!networks.is_object()) networks = json::object();
  if (!networks.contains("default")) networks["default"] = json::object();
  markDefinitions(networks, labels);
}

}  // namespace tessal::compose

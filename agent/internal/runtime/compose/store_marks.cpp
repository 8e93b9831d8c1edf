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

bool external(const json& definition) {
  if (!definition.is_object()) return false;
  auto it = definition.find("external");
  return it != definition.end() && !it->is_null() && *it != false;
}

// Each definition of a top-level section ("volumes", "networks").
void markDefinitions(json& section, const json& ours) {
  if (!section.is_object()) return;
  for (auto& [name, definition] : section.items()) {
    if (external(definition)) continue;
    if (!definition.is_object()) definition = json::object();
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

/*
 * Applies the configuration schema to user input. applyConfigSchemaDefaults fills keys the user
 * left out from each entry's default. requiredDiskMb takes the largest disk need from the base
 * resources and from the requirements of each chosen select option. Both reach the spec through
 * tree helpers that give null for an absent or mis-shaped member, so a malformed schema adds
 * nothing.
 */
#include "agent/internal/manifest/schema.h"

#include <algorithm>
#include <string>

#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/tree.h"

namespace tessal::manifest {

void applyConfigSchemaDefaults(const nlohmann::json& spec, nlohmann::json& config) {
  const auto* schema = listAt(spec, "configSchema");
  if (schema == nullptr) return;
  for (const auto& entry : *schema) {
    if (!entry.is_object()) continue;
    std::string key = toString(valueAt(entry, "key"));
    // contains, not a null test, so a key the user set to null keeps that null over the default.
    if (key.empty() || config.contains(key)) continue;
    if (const auto* fallback = member(entry, "default")) config[key] = *fallback;
  }
}

int64_t requiredDiskMb(const nlohmann::json& spec, const nlohmann::json& config) {
  int64_t mb = 0;
  if (const auto* compatibility = mappingAt(spec, "compatibility")) {
    if (const auto* resources = mappingAt(*compatibility, "resources")) mb = toInt(valueAt(*resources, "minDiskMb"));
  }
  const auto* schema = listAt(spec, "configSchema");
  if (schema == nullptr) return mb;
  for (const auto& entry : *schema) {
    const auto& type = valueAt(entry, "type");
    // Only the exact text "select" counts; for example, a "string" entry's optionRequirements are
    // ignored.
    if (!type.is_string() || type.get_ref<const std::string&>() != "select") continue;
    const auto* requirements = mappingAt(entry, "optionRequirements");
    if (requirements == nullptr) continue;
    // The chosen value is looked up by its text form, so the number 7 selects the option keyed
    // "7".
    const auto* chosen = member(config, toString(valueAt(entry, "key")));
    if (chosen == nullptr) continue;
    // Whether the chosen value is one of the options is not ours to check;
    // an option without requirements adds nothing.
    if (const auto* requirement = mappingAt(*requirements, toString(*chosen))) {
      // max means an option can only raise the need: with base 512, option "small" at 100 leaves
      // 512.
      mb = std::max(mb, toInt(valueAt(*requirement, "minDiskMb")));
    }
  }
  return mb;
}

}  // namespace tessal::manifest

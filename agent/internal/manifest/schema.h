#pragma once
// The template's configuration schema (spec.configSchema) applied to the
// user's configuration: defaults for missing keys, and the disk space that the
// chosen options need.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace tessal::manifest {

// For each schema entry with a non-empty key that the configuration lacks
// (a key present with null counts as present) and that has a default member
// (a null default counts), stores the default under the key. `config` must be
// a mapping; it is changed in place so the defaults become part of the stored
// user input.
void applyConfigSchemaDefaults(const nlohmann::json& spec, nlohmann::json& config);

// The free disk the template needs, in MiB: the larger of
// spec.compatibility.resources.minDiskMb and the minDiskMb that
// optionRequirements attaches to each chosen option of a "select" entry.
int64_t requiredDiskMb(const nlohmann::json& spec, const nlohmann::json& config);

}  // namespace tessal::manifest

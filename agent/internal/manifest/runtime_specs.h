#pragma once
// The three runtime spec shapes a manifest materialises into. Each builder
// takes the manifest's spec mapping (spec.runtime known to be a mapping), the
// user's configuration with the schema defaults applied, and the substituter
// for placeholders; it returns the driver's JSON object or the manifest's
// first fault.

#include <nlohmann/json.hpp>

#include "agent/internal/manifest/placeholders.h"
#include "common/error.h"

namespace tessal::manifest {

// Keys: camelCase, apart from "min_disk_mb"; empty or zero values left out.
[[nodiscard]] Result<nlohmann::json> buildContainerSpec(const nlohmann::json& spec, const nlohmann::json& config,
                                                        const Substituter& sub);

// Keys: snake_case; the service entries camelCase.
[[nodiscard]] Result<nlohmann::json> buildComposeSpec(const nlohmann::json& spec, const nlohmann::json& config,
                                                      const Substituter& sub);

// Keys: snake_case throughout; exactly one of host_service, managed_service
// and kiosk.
[[nodiscard]] Result<nlohmann::json> buildSystemSpec(const nlohmann::json& spec, const nlohmann::json& config,
                                                     const Substituter& sub);

// spec.secretsSchema: entries with a non-empty key, length 32 when not given.
nlohmann::json secretsSchemaOf(const nlohmann::json& spec);

}  // namespace tessal::manifest

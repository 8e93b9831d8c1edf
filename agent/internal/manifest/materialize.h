#pragma once
// Materialisation: a verified manifest and the user's configuration for one
// instance become the runtime spec that a driver applies, stored as the
// instance's config_json together with the user's input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::manifest {

// Kind of the error of a spec that still refers to values nobody set.
inline constexpr Sentinel ErrUnsetValues{"template refers to unset values"};

struct UnsetValuesError {
  // Placeholder names, in order of first appearance, without repeats.
  std::vector<std::string> Keys;

  // "template refers to unset values: a, b"
  std::string message() const;
  // The message as an Error of kind ErrUnsetValues.
  Error toError() const;
};

struct Materialized {
  std::string runtime;  // "container", "compose" or "system"
  std::string spec;     // the driver's spec as JSON text
};

// Reads the manifest, adds the schema defaults to `config` (a mapping; null is
// taken as empty), and builds the driver's spec for spec.runtime.type.
// Errors: "manifest parse: <cause>", "manifest missing spec",
// "manifest missing spec.runtime", "unsupported runtime.type \"x\" (agent
// supports container, compose)" and the faults of each runtime's block.
[[nodiscard]] Result<Materialized> materialize(std::string_view manifest, nlohmann::json& config,
                                               std::string_view instanceId, std::string_view templateId);

// Placeholders the spec still holds that no driver will fill: all but
// ${secret.*} and ${host.*}; none for compose, whose body keeps its own.
std::optional<UnsetValuesError> checkUnsetValues(std::string_view specJson, std::string_view runtime);

struct InstanceConfig {
  std::string runtime;
  // The driver's spec plus "__input" (the configuration with its defaults,
  // secrets included) and "__secret_keys" (the schema's secret keys).
  nlohmann::json config;
  // explicitVersion, else metadata.version, else "unknown".
  std::string version;
};

// What the install path stores. userConfig is changed in place (defaults
// added; null becomes an empty mapping). Errors: "manifest materialise:
// <cause>", the ErrUnsetValues error, "materialise self-check: <cause>".
[[nodiscard]] Result<InstanceConfig> buildInstanceConfig(std::string_view manifest, nlohmann::json& userConfig,
                                                         std::string_view instanceId, std::string_view templateId,
                                                         std::string_view explicitVersion);

}  // namespace tessal::manifest

/*
 * Turns a manifest text and a user configuration into the JSON spec of one runtime. materialize
 * parses the manifest and writes the schema defaults into the caller's configuration. It then
 * builds a substituter over that configuration and hands the work to the container, compose or
 * system builder. checkUnsetValues scans the result for placeholders that stayed unresolved.
 * buildInstanceConfig chains these two steps, re-parses the spec and adds the user input, the
 * secret keys and a version.
 */
#include "agent/internal/manifest/materialize.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/manifest/placeholders.h"
#include "agent/internal/manifest/probes.h"
#include "agent/internal/manifest/runtime_specs.h"
#include "agent/internal/manifest/scalars.h"
#include "agent/internal/manifest/schema.h"
#include "agent/internal/manifest/tree.h"
#include "common/json.h"

namespace tessal::manifest {

// For example, keys "cfg.a" and "env.B" give the sentinel's text followed by ": cfg.a, env.B".
std::string UnsetValuesError::message() const {
  return fmt::format("{}: {}", ErrUnsetValues.text, fmt::join(Keys, ", "));
}

Error UnsetValuesError::toError() const { return Error(message(), Error(ErrUnsetValues)); }

Result<Materialized> materialize(std::string_view manifest, nlohmann::json& config, std::string_view instanceId,
                                 std::string_view templateId) {
  // Turns a null configuration into an empty mapping, and the caller sees this change because the
  // configuration is passed by reference.
  if (config.is_null()) config = nlohmann::json::object();
  if (!config.is_object()) return fail("user configuration is not a mapping");
  if (holdsMergeKey(config)) return fail(fmt::format("user configuration: {}", kMergeKeyRefused));
  auto tree = parseTree(manifest);
  if (!tree) return fail(wrap("manifest parse", tree.error()));
  const auto* spec = mappingAt(*tree, "spec");
  if (spec == nullptr) return fail("manifest missing spec");
  if (mappingAt(*spec, "runtime") == nullptr) return fail("manifest missing spec.runtime");

  // Must run before the substituter is built, since the substituter reads the configuration and
  // the defaults have to be visible to placeholders.
  applyConfigSchemaDefaults(*spec, config);

  const Substituter sub{std::string(instanceId), std::string(templateId), config};
  const std::string type = toString(valueAt(*mappingAt(*spec, "runtime"), "type"));
  // A missing runtime type falls back to "container".
  const std::string runtime = type.empty() ? "container" : type;
  if (runtime != "container" && runtime != "compose" && runtime != "system") {
    return fail(fmt::format("unsupported runtime.type {} (agent supports container, compose)", quote(type)));
  }
  auto built = runtime == "container" ? buildContainerSpec(*spec, config, sub)
               : runtime == "compose" ? buildComposeSpec(*spec, config, sub)
                                      : buildSystemSpec(*spec, config, sub);
  // The substituter's status is checked first, so its error is reported even when the builder also
  // failed.
  if (auto expanded = sub.status(); !expanded) return fail(expanded.error());
  if (!built) return fail(built.error());
  return Materialized{runtime, tessal::json::encode(*built)};
}

std::optional<UnsetValuesError> checkUnsetValues(std::string_view specJson, std::string_view runtime) {
  // Compose bodies keep their placeholders on purpose, so this check never flags them.
  if (runtime == "compose") return std::nullopt;
  UnsetValuesError unset;
  for (auto& name : findUnresolvedPlaceholders(specJson)) {
    // Placeholders starting with "secret." and "host." are allowed to remain; every other one is
    // reported.
    if (name.starts_with("secret.") || name.starts_with("host.")) continue;
    unset.Keys.push_back(std::move(name));
  }
  if (unset.Keys.empty()) return std::nullopt;
  return unset;
}

Result<InstanceConfig> buildInstanceConfig(std::string_view manifest, nlohmann::json& userConfig,
                                           std::string_view instanceId, std::string_view templateId,
                                           std::string_view explicitVersion) {
  if (userConfig.is_null()) userConfig = nlohmann::json::object();
  auto materialized = materialize(manifest, userConfig, instanceId, templateId);
  if (!materialized) return fail(wrap("manifest materialise", materialized.error()));
  if (auto unset = checkUnsetValues(materialized->spec, materialized->runtime)) return fail(unset->toError());

  // Re-parses the encoded spec, so a spec that cannot be read back fails here and not later.
  auto decoded = tessal::json::parse(materialized->spec);
  if (!decoded) return fail(wrap("materialise self-check", decoded.error()));
  nlohmann::json config(*decoded);
  // This is the configuration after materialize has written its defaults into it.
  config["__input"] = userConfig;
  config["__secret_keys"] = secretConfigKeys(manifest);

  // The version comes from the explicit value first, then from the manifest, and is "unknown" when
  // both are empty.
  std::string version(explicitVersion);
  if (version.empty()) version = extractVersion(manifest);
  if (version.empty()) version = "unknown";
  return InstanceConfig{materialized->runtime, std::move(config), std::move(version)};
}

}  // namespace tessal::manifest

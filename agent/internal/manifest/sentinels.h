#pragma once
// The keep-secret sentinel: the cloud never receives stored secret values
// (the echo of an instance's input masks them with the sentinel) and sends
// the sentinel back to mean "keep the value you have".

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::manifest {

inline constexpr std::string_view kSecretKeepSentinel = "__TESSAL_SECRET_KEEP__";

// Some top-level value of the configuration is exactly the sentinel text.
bool hasSecretSentinel(const nlohmann::json& config);

// The configuration with each sentinel value replaced by the stored input's
// value for the same key (any type); by "" when there is no stored input, the
// key is missing there, or the stored value is itself the sentinel.
// storedInput may be nullptr.
nlohmann::json resolveSecretSentinelsInput(const nlohmann::json& config, const nlohmann::json* storedInput);

// As above, with the stored input taken from the "__input" object of an
// instance's stored config_json (empty for a new instance). A configuration
// without sentinels comes back unchanged.
nlohmann::json resolveSecretSentinels(const nlohmann::json& config, std::string_view storedConfigJson);

// The stored input with every secret value replaced by the sentinel (the
// empty text stays empty), for reporting to the cloud. Secret keys are those
// listed in "__secret_keys"; without that list, keys whose names look secret.
// nullopt when there is no non-empty "__input" object.
std::optional<nlohmann::json> redactedInputEcho(std::string_view configJson);

}  // namespace tessal::manifest

/*
 * Resolves and produces the kSecretKeepSentinel value in configuration input.
 * resolveSecretSentinels replaces each sentinel value with the value under the same key in a
 * stored config_json's "__input" object, or "" when there is none. redactedInputEcho goes the
 * other way: it echoes the stored input with each non-empty secret value replaced by the sentinel.
 * Secret keys come from the stored "__secret_keys" list when it is present, and otherwise from
 * redact::IsSecretKey.
 */
#include "agent/internal/manifest/sentinels.h"

#include <set>
#include <string>

#include "agent/internal/redact/redact.h"
#include "common/json.h"

namespace tessal::manifest {
namespace {

bool isSentinel(const nlohmann::json& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kSecretKeepSentinel;
}

// The "__input" object of a stored config_json, or nullopt.
std::optional<nlohmann::json> storedInput(std::string_view configJson) {
  // Empty text, text that does not parse, a document that is not an object, or a missing or
  // non-object "__input" all give nullopt.
  if (configJson.empty()) return std::nullopt;
  auto doc = json::parse(configJson);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("__input");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  // The input is copied out so the result does not depend on doc, which is destroyed on return.
  return nlohmann::json(*it);
}

}  // namespace

bool hasSecretSentinel(const nlohmann::json& config) {
  if (!config.is_object()) return false;
  for (const auto& [key, value] : config.items()) {
    if (isSentinel(value)) return true;
  }
  return false;
}

nlohmann::json resolveSecretSentinelsInput(const nlohmann::json& config, const nlohmann::json* stored) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : config.items()) {
    if (!isSentinel(value)) {
      out[key] = value;
      continue;
    }
    // Starting from "" means a sentinel never survives into the result; a stored value that is
    // itself the sentinel is also refused.
    out[key] = "";
    if (stored == nullptr || !stored->is_object()) continue;
    auto it = stored->find(key);
    if (it != stored->end() && !isSentinel(*it)) out[key] = *it;
  }
  return out;
}

nlohmann::json resolveSecretSentinels(const nlohmann::json& config, std::string_view storedConfigJson) {
  // When there is no sentinel, the configuration comes back unchanged and the stored JSON is never
  // parsed.
  if (!hasSecretSentinel(config)) return config;
  auto stored = storedInput(storedConfigJson);
  return resolveSecretSentinelsInput(config, stored ? &*stored : nullptr);
}

std::optional<nlohmann::json> redactedInputEcho(std::string_view configJson) {
  if (configJson.empty()) return std::nullopt;
  auto doc = json::parse(configJson);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto input = doc->find("__input");
  if (input == doc->end() || !input->is_object() || input->empty()) return std::nullopt;

  auto listed = doc->find("__secret_keys");
  // A present list is authoritative even when it is empty: "__secret_keys": [] makes no key
  // secret, and the name check is not used.
  const bool haveList = listed != doc->end() && listed->is_array();
  std::set<std::string, std::less<>> secretKeys;
  if (haveList) {
    for (const auto& item : *listed) {
      if (item.is_string()) secretKeys.insert(item.get<std::string>());
    }
  }
  auto isSecret = [&](const std::string& key) {
    return haveList ? secretKeys.contains(key) : redact::IsSecretKey(key);
  };

  nlohmann::json echo = nlohmann::json::object();
  for (const auto& [key, value] : input->items()) {
    // An empty secret is echoed as "" rather than as the sentinel; a value of any other kind, or
    // under a non-secret key, is echoed as stored.
    const bool empty = value.is_string() && value.get_ref<const std::string&>().empty();
    echo[key] = isSecret(key) && !empty ? nlohmann::json(kSecretKeepSentinel) : nlohmann::json(value);
  }
  return echo;
}

}  // namespace tessal::manifest

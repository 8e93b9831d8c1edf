/*
 * Walks one mapping of the compose body against a closed table of keys. Members come in the
 * mapping's key order. Each key is looked up in the rules, and its check runs on the member at the
 * path memberPlace gives. The first refusal is returned; otherwise the result is an empty Status.
 */
#include "agent/internal/runtime/compose/policy_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/host_path_keys.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"

namespace tessal::compose {

Status checkKeys(std::span<const KeyRule> rules, const PolicyBody& body, const std::string& path,
                 const nlohmann::json& value, bool extensions, std::span<const KeyRefusal> refusals) {
  if (!value.is_object()) return refuseComposeBody(fmt::format("{} must be a mapping", path));
  for (const auto& [key, member] : value.items()) {
    // With extensions on, an "x-" key skips both the table and the refusals, so its value is not
    // checked at all.
    if (extensions && key.starts_with("x-")) continue;
    auto rule = std::ranges::find(rules, std::string_view(key), &KeyRule::key);
    if (rule == rules.end()) {
      auto refusal = std::ranges::find(refusals, std::string_view(key), &KeyRefusal::key);
      std::string_view why = "not a key the policy knows";
      if (refusal != refusals.end()) {
        why = refusal->reason;
      } else if (key.starts_with("x-") && std::ranges::find(rules, "x-tessal-data", &KeyRule::key) != rules.end()) {
        why = "the only extension kept here is x-tessal-data";
      }
      return refuseComposeKey(path, key, why);
    }
    // The check gets the member's own path, e.g. "services.web" plus "ports", so a nested refusal
    // names where it sits.
    if (auto ok = rule->check(body, memberPlace(path, key), member); !ok) return ok;
  }
  return {};
}

}  // namespace tessal::compose

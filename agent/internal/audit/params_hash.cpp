/*
 * Computes an order-independent digest of audit parameters: canonicalize rewrites every object as
 * a sorted key/value array, and HashParams applies the same flattening to the top-level parameter
 * map, encodes the result and hashes the text.
 */
#include "agent/internal/audit/params_hash.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/sha256_hex.h"

namespace tessal::audit {
namespace {

// Shared by both callers: members arrive already in ascending key order, from a json object or
// from a std::map, and are flattened to key, canonical value, key, canonical value and so on.
nlohmann::json canonicalObject(const std::vector<std::pair<const std::string*, const nlohmann::json*>>& members) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, value] : members) {
    out.push_back(*key);
    out.push_back(canonicalize(*value));
  }
  return out;
}

}  // namespace

nlohmann::json canonicalize(const nlohmann::json& value) {
  if (value.is_object()) {
    // nlohmann::json keeps members in a std::map<std::string>, whose order is
    // already plain byte order (char_traits compares as unsigned char).
    std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
    return canonicalObject(members);
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(canonicalize(element));
    return out;
  }
  // Strings, numbers, booleans and null are returned as they are.
  return value;
}

std::string HashParams(const Params& params) {
  if (params.empty()) return "sha256:empty";
  std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
  // Params is a std::map, so the top-level keys are already sorted and need no sort here.
  for (const auto& [key, value] : params) members.emplace_back(&key, &value);
  auto encoded = json::tryEncode(canonicalObject(members));
  // Encoding fails for a non-finite number at any depth, which turns the whole digest into the
  // fixed marker.
  if (!encoded) return "sha256:error";
  return "sha256:" + sha256Hex(*encoded);
}

}  // namespace tessal::audit

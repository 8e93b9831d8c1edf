/*
 * Reduces a container spec to a fixed-order JSON record and hashes its encoding, so equal specs
 * give equal hashes whatever order their maps held. stableSpec builds the record, and sortedPairs
 * flattens env and labels into texts.
 */
#include "agent/internal/runtime/container/config_hash.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/json.h"
#include "common/sha256_hex.h"

namespace tessal::container {
namespace {

using nlohmann::ordered_json;

// "key=value" texts in ascending byte order; [] when there are none.
ordered_json sortedPairs(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> pairs;
  pairs.reserve(entries.size());
  for (const auto& [key, value] : entries) pairs.push_back(key + "=" + value);
  // The sort is on the joined texts, not the keys: keys "A" and "A B" come in map order as
  // "A=1","A B=3" but sort as "A B=3","A=1" because ' ' < '='.
  std::sort(pairs.begin(), pairs.end());
  ordered_json out = ordered_json::array();
  for (auto& pair : pairs) out.push_back(std::move(pair));
  return out;
}

ordered_json stableSpec(const Spec& spec) {
  // ordered_json keeps insertion order, so the order of the assignments below is the record's
  // member order.
  ordered_json stable = ordered_json::object();
  stable["image"] = spec.image;
  stable["env"] = sortedPairs(spec.env);
  if (spec.ports) {
    stable["ports"] = ordered_json::array();
    for (const auto& port : *spec.ports) {
      ordered_json entry = ordered_json::object();
      entry["host"] = port.host;
      entry["container"] = port.container;
      stable["ports"].push_back(std::move(entry));
    }
  } else {
    // null rather than [] keeps a spec without ports apart from one with an empty list, so the two
    // hash differently.
    stable["ports"] = nullptr;
  }
  if (spec.volumes) {
    stable["volumes"] = ordered_json::array();
    for (const auto& volume : *spec.volumes) {
      ordered_json entry = ordered_json::object();
      entry["source"] = volume.source;
      entry["target"] = volume.target;
      // The key is written only when true, and agentManaged is never written, so read-write
      // volumes carry no key and the agent-managed mark leaves the hash unchanged.
      if (volume.readOnly) entry["readOnly"] = true;
      stable["volumes"].push_back(std::move(entry));
    }
  } else {
    stable["volumes"] = nullptr;
  }
  stable["network"] = spec.network;
  stable["cmd"] = spec.cmd ? ordered_json(*spec.cmd) : ordered_json(nullptr);
  stable["labels"] = sortedPairs(spec.labels);
  return stable;
}

}  // namespace

std::string hash(const Spec& spec) { return sha256Hex(json::encode(stableSpec(spec))); }

}  // namespace tessal::container

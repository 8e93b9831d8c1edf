#include "agent/internal/runtime/container/config_hash.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/json.h"

namespace tessal::container {
namespace {

using nlohmann::ordered_json;

// "key=value" texts in ascending byte order; [] when there are none.
ordered_json sortedPairs(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> pairs;
  pairs.reserve(entries.size());
  for (const auto& [key, value] : entries) pairs.push_back(key + "=" + value);
  std::sort(pairs.begin(), pairs.end());
  ordered_json out = ordered_json::array();
  for (auto& pair : pairs) out.push_back(std::move(pair));
  return out;
}

ordered_json stableSpec(const Spec& spec) {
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
    stable["ports"] = nullptr;
  }
  if (spec.volumes) {
    stable["volumes"] = ordered_json::array();
    for (const auto& volume : *spec.volumes) {
      ordered_json entry = ordered_json::object();
      entry["source"] = volume.source;
      entry["target"] = volume.target;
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

std::string hash(const Spec& spec) {
  const std::string text = json::encode(stableSpec(spec));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace tessal::container

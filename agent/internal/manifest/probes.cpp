/*
 * Answers small questions about a manifest by loading it with yaml-cpp after the scanYAML
 * pre-pass, walking a fixed chain of mapping keys and reading the node it reaches. load gives
 * nothing when the pre-pass refuses the text or the parser throws. path descends through child,
 * which yields an undefined node for any missing key or non-mapping, so a wrong shape never throws
 * during the walk. text turns the node found into its written scalar or "". Each public function
 * catches exceptions itself, so an unreadable manifest answers "", false or an empty list.
 */
#include "agent/internal/manifest/probes.h"

#include <optional>
#include <initializer_list>

#include <yaml-cpp/yaml.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/manifest/yaml_scan.h"

namespace tessal::manifest {
namespace {

// A pre-pass refusal and a parse exception both give nullopt, so callers treat them alike.
std::optional<YAML::Node> load(std::string_view manifest) {
  // A manifest the pre-pass refuses cannot be materialised either.
  if (!scanYAML(manifest)) return std::nullopt;
  try {
    return YAML::Load(std::string(manifest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value under `key` of a mapping node; an undefined node otherwise.
YAML::Node child(const YAML::Node& node, std::string_view key) {
  if (node.IsMap()) {
    // Only scalar keys are compared, so a key written as a list or mapping never matches; the
    // first match in iteration order is returned.
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

YAML::Node path(const YAML::Node& root, std::initializer_list<std::string_view> keys) {
  YAML::Node node = root;
  // Once one step gives an undefined node, child on it is undefined again, so a key missing at any
  // depth leaves the result undefined.
  for (auto key : keys) {
    // reset() rebinds; plain assignment would overwrite the tree's node.
    node.reset(child(node, key));
  }
  return node;
}

// A scalar as written; null and non-scalars give "".
std::string text(const YAML::Node& node) {
  if (!node.IsScalar()) return "";
  // Only a plain scalar (tag "?") spelled as null is dropped; a quoted scalar carries a different
  // tag, so a quoted null stays as written.
  if (node.Tag() == "?" && isNullSpelling(node.Scalar())) return "";
  return node.Scalar();
}

std::string probeText(std::string_view manifest, std::initializer_list<std::string_view> keys) {
  try {
    auto doc = load(manifest);
    return doc ? text(path(*doc, keys)) : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string extractVersion(std::string_view manifest) { return probeText(manifest, {"metadata", "version"}); }

std::string extractMinSudoLevel(std::string_view manifest) { return probeText(manifest, {"spec", "minSudoLevel"}); }

std::string runtimeType(std::string_view manifest) { return probeText(manifest, {"spec", "runtime", "type"}); }

bool hasHostService(std::string_view manifest) {
  try {
    auto doc = load(manifest);
    if (!doc) return false;
    YAML::Node block = path(*doc, {"spec", "runtime", "system", "host_service"});
    // An empty mapping {} or a scalar such as "ollama" gives false.
    return block.IsMap() && block.size() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> secretConfigKeys(std::string_view manifest) {
  std::vector<std::string> keys;
  try {
    auto doc = load(manifest);
    if (!doc) return keys;
    YAML::Node schema = path(*doc, {"spec", "configSchema"});
    if (!schema.IsSequence()) return keys;
    // An entry that is not a mapping has undefined children, so its key is "" and it is skipped.
    // The type is compared case-sensitively, so "Secret" is not counted.
    for (const auto& entry : schema) {
      std::string key = text(child(entry, "key"));
      if (text(child(entry, "type")) == "secret" && !key.empty()) keys.push_back(std::move(key));
    }
  } catch (const std::exception&) {
    // An exception part-way through drops the keys collected so far, so the answer is all or
    // nothing.
    keys.clear();
  }
  return keys;
}

}  // namespace tessal::manifest

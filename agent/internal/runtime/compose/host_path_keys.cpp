/*
 * Walks a parsed compose tree and refuses the first key that would make compose, or the engine for
 * it, read or bind a file or folder of the host. CheckHostPathKeys checks the configs definitions,
 * then the secrets definitions, for "file", and then each service mapping in name order through
 * serviceHostPaths. Each check returns at its first finding, so only one refusal is ever reported.
 * Messages are formed through refuseComposeKey or refuseComposeBody, with memberPlace and
 * itemPlace building the place that names where the key sits.
 */
#include "agent/internal/runtime/compose/host_path_keys.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"
#include "common/trim_space.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// One reason shared by configs and secrets, since both are bound into the container the same way.
constexpr std::string_view kBindsHostFile = "compose would bind that host file into the container";

// Top-level definitions whose "file" compose hands to the containers.
Status definitionFiles(const json& doc, std::string_view section) {
  const json* definitions = manifest::mappingAt(doc, section);
  // A tree without the section passes.
  if (definitions == nullptr) return {};
  for (const auto& [name, definition] : definitions->items()) {
    // A "file" member of any value refuses the definition, placed under the section and the
    // definition's name.
    if (manifest::member(definition, "file") != nullptr) {
      return refuseComposeKey(memberPlace(std::string(section), name), "file", kBindsHostFile);
    }
  }
  return {};
}

// compose 1.29 splits an option at its first "=", else at its first ":", and
// reads the file a "seccomp" option names unless it is exactly "unconfined"
// ("unconfined " is a file of that name).
bool readsSeccompFile(std::string_view option) {
  // Traces: "seccomp=/p" splits at "=" and is refused. "seccomp=unconfined" passes. "seccomp:x=y"
  // splits at its "=", so its key is "seccomp:x" and it passes. "Seccomp = unconfined" is refused,
  // because only the key is trimmed and lowercased, leaving " unconfined" as a path.
  size_t split = option.find('=');
  if (split == std::string_view::npos) split = option.find(':');
  if (split == std::string_view::npos) return false;
  std::string key(trimSpace(option.substr(0, split)));
  std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key == "seccomp" && option.substr(split + 1) != "unconfined";
}

// The env file the agent writes into the instance's workspace, beside the
// compose file, from which compose reads relative paths: a text or a list
// naming only it, as written (compose fills no "$" into ".env").
bool namesWorkspaceEnvFile(const json& value) {
  // The comparison is a JSON equality with a string, so a non-string path never matches; an empty
  // list passes, because all_of holds for no items.
  auto isWorkspaceEnvFile = [](const json& path) { return path == ".env" || path == "./.env"; };
  if (value.is_array()) return std::ranges::all_of(value, isWorkspaceEnvFile);
  return isWorkspaceEnvFile(value);
}

Status serviceHostPaths(const std::string& place, const json& service) {
  // In name order, as the tree's mappings iterate.
  for (const auto& [key, value] : service.items()) {
    // Refused in either form, text or mapping, without looking at its value.
    if (key == "build") {
      return refuseComposeKey(place, key, "compose would send a folder of the host to the engine to build it; "
                                          "templates ship images");
    }
    if (key == "credential_spec" && manifest::member(value, "file") != nullptr) {
      return refuseComposeKey(memberPlace(place, key), "file", "a Windows engine would read that host file");
    }
    if (key == "env_file" && !namesWorkspaceEnvFile(value)) {
      return refuseComposeKey(place, key, "compose would read that host file into the container's environment; "
                                          "name only \".env\", the instance's own env file, or use environment: "
                                          "with configuration values");
    }
    // An extends with "file" gets the more specific place; any other extends is refused at the
    // service.
    if (key == "extends") {
      if (manifest::member(value, "file") != nullptr) {
        return refuseComposeKey(memberPlace(place, key), "file", "compose would read that host file");
      }
      return refuseComposeKey(place, key, "compose would merge another service into this one, which was checked "
                                          "without it");
    }
    // Only a list is read, and items that are not text are passed over.
    if (key == "security_opt" && value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) continue;
        const std::string& option = value[i].get_ref<const std::string&>();
        const std::string at = itemPlace(memberPlace(place, key), i);
        // This runs before the seccomp check because "${S:-seccomp=/p}" splits at its "=" into the
        // key "${S:-seccomp", which readsSeccompFile would pass, yet compose could fill it in to
        // "seccomp=/p".
        if (holdsComposeVariable(option)) {
          return refuseComposeBody(fmt::format("{} {} is not allowed — compose would fill in its \"$\" before "
                                               "reading the option, which could then name a host file (write \"$$\" "
                                               "for a literal \"$\")",
                                               at, quote(option)));
        }
        if (readsSeccompFile(option)) {
          return refuseComposeBody(fmt::format("{} {} is not allowed — compose would read that host file as the "
                                               "seccomp profile",
                                               at, quote(option)));
        }
      }
    }
  }
  return {};
}

}  // namespace

std::unexpected<Error> refuseComposeKey(const std::string& place, std::string_view key, std::string_view why) {
  // An empty place stands for the top level of the tree.
  if (place.empty()) return refuseComposeBody(fmt::format("top-level key {} is not allowed — {}", quote(key), why));
  return refuseComposeBody(fmt::format("{}: key {} is not allowed — {}", place, quote(key), why));
}

Status CheckHostPathKeys(const json& doc) {
  // Configs, then secrets, then services: the first refusal in that order is the one returned.
  if (auto ok = definitionFiles(doc, "configs"); !ok) return ok;
  if (auto ok = definitionFiles(doc, "secrets"); !ok) return ok;
  const json* services = manifest::mappingAt(doc, "services");
  if (services == nullptr) return {};
  for (const auto& [name, service] : services->items()) {
    if (!service.is_object()) continue;  // refused as not a mapping
    if (auto ok = serviceHostPaths(memberPlace("services", name), service); !ok) return ok;
  }
  return {};
}

}  // namespace tessal::compose

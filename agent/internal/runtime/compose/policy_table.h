#pragma once
// The closed table's pieces that the body policy (policy.h) and its mount
// rules (mount_rules.h) share: what the checks know of the whole body, the
// check a key of the table gets, and the walk over a mapping's keys.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/compose/env_file.h"
#include "common/error.h"

namespace tessal::compose {

// What the checks need to know of the whole body.
struct PolicyBody {
  const nlohmann::json* volumes = nullptr;   // the top-level volumes: their names are the declared ones
  const nlohmann::json* networks = nullptr;  // the same for networks
  const nlohmann::json* services = nullptr;
  const EnvValues* variables = nullptr;  // the env file's

  bool declares(const std::string& name) const { return volumes != nullptr && volumes->contains(name); }
  bool declaresNetwork(const std::string& name) const {
    return name == "default" || (networks != nullptr && networks->contains(name));
  }
};

using KeyCheck = Status (*)(const PolicyBody& body, const std::string& path, const nlohmann::json& value);

struct KeyRule {
  std::string_view key;
  KeyCheck check;
};

// A key refused for a reason of its own; any other key outside the table is
// refused as one the policy does not know.
struct KeyRefusal {
  std::string_view key;
  std::string_view reason;
};

// Each member of the mapping `value` at `path` passes its key's rule. A key
// the table does not hold is refused, apart from keys beginning "x-" where
// `extensions` accepts them.
Status checkKeys(std::span<const KeyRule> rules, const PolicyBody& body, const std::string& path,
                 const nlohmann::json& value, bool extensions = false, std::span<const KeyRefusal> refusals = {});

// The forms of value compose takes (policy_values.h), as checks of the table.
template <Status (*form)(const std::string&, const nlohmann::json&)>
Status composeForm(const PolicyBody&, const std::string& path, const nlohmann::json& value) {
  return form(path, value);
}

}  // namespace tessal::compose

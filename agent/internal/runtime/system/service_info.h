#pragma once
// The host services that the service manager knows, as the local API and the
// observed-state report list them.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/system/launchctl.h"

namespace tessal::system {

struct ServiceInfo {
  std::string name;  // the label
  std::string description;
  std::string loadState;
  std::string activeState;  // "active" or "inactive"
  std::string subState;
  std::string unitFileState;
  std::string fragmentPath;

  bool operator==(const ServiceInfo&) const = default;
};

// The record in member order ("name", "description", "load_state",
// "active_state", "sub_state", "unit_file_state", "fragment_path"); with
// allKeys false, the members after "name" are left out when empty.
nlohmann::ordered_json toJSON(const ServiceInfo& info, bool allKeys);

// The rows of "launchctl list" whose label starts with "tessalapp.hostsvc.",
// in output order; "inactive" when the pid column is "-" or "0". No row
// gives nullopt (listed as null), not an empty list.
std::optional<std::vector<ServiceInfo>> parseServiceList(std::string_view output);

// Runs "launchctl list": an empty list when the tool fails, never an error.
std::optional<std::vector<ServiceInfo>> ListCustomServices(std::stop_token stop, const Launchctl& launchctl);
// The same with the launchctl of the environment (TESSAL_LAUNCHCTL).
std::optional<std::vector<ServiceInfo>> ListCustomServices(std::stop_token stop);

}  // namespace tessal::system

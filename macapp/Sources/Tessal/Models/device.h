#pragma once
// One device of the signed-in account, as the cloud lists it. Only "id" is
// required; a missing or null optional key gives none; a key of another
// JSON type fails the decode; other keys are ignored.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::app {

struct Device {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> deviceType;
  std::optional<std::string> platform;
  std::optional<std::string> agentVersion;
  std::optional<bool> isSetupComplete;
  std::optional<std::string> lastAliveAt;  // as text, not parsed

  bool operator==(const Device&) const = default;
};

[[nodiscard]] Result<Device> decodeDevice(const nlohmann::ordered_json& json);

}  // namespace tessal::app

#pragma once
// One installed template instance as the cloud lists it, with its derived
// health and display name. Decoding is strict: required keys must be
// strings; a missing or null optional key is none; a key of another JSON
// type anywhere fails the decode; other keys are ignored.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::app {

struct HostingInstance {
  struct ServiceStatus {
    std::optional<std::string> service, name, state, health;
    bool operator==(const ServiceStatus&) const = default;
  };
  enum class Health { running, settingUp, error, stopped };

  std::string id;
  std::string instanceId;
  std::string templateId;
  std::optional<std::string> version;
  std::string desiredState;
  std::optional<std::string> observedState;
  std::string createdAt;  // as text, not parsed
  std::optional<std::string> runtimeType;
  std::optional<std::vector<ServiceStatus>> servicesStatus;

  bool operator==(const HostingInstance&) const = default;

  // First rule that holds: desired "error" or observed "error": error;
  // desired "stopped": stopped; no observed state: settingUp; observed
  // "stopped": stopped; observed other than "installed": settingUp; a
  // service whose health is "unhealthy": error; else running.
  Health health() const;
  // templateId when instanceId is templateId followed by "-" and at most
  // five letters or numbers (counted as user-perceived characters, each
  // judged by its first code point); else instanceId.
  std::string shortName() const;
};

[[nodiscard]] Result<HostingInstance> decodeHostingInstance(const nlohmann::ordered_json& json);

}  // namespace tessal::app

#pragma once
// One web address of the device as the cloud lists it. "id" and "domain"
// are required strings; the others are optional (missing or null: none); a
// key of another JSON type fails the decode ("bound_local_port" as "8080").

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::app {

struct HostingDomain {
  std::string id;
  std::string domain;
  std::optional<std::string> observedStatus;
  std::optional<std::string> boundInstanceId;  // the instanceId it serves
  std::optional<int64_t> boundLocalPort;
  std::optional<std::string> certObservedState;
  std::optional<std::string> certExpiresAt;  // as text
  std::optional<std::string> basicAuthUser;

  bool operator==(const HostingDomain&) const = default;
};

[[nodiscard]] Result<HostingDomain> decodeHostingDomain(const nlohmann::ordered_json& json);

}  // namespace tessal::app

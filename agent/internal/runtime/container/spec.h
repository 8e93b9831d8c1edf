#pragma once
// The runtime spec of a "container" instance: the JSON document stored as the
// instance's config_json, read by the reconciler and applied by the container
// driver.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::container {

inline constexpr Sentinel ErrEmptySpec{"empty container spec"};

// A published TCP port, bound on all IPv4 addresses of the Docker host.
struct PortMap {
  int64_t host = 0;
  int64_t container = 0;

  bool operator==(const PortMap&) const = default;
};

struct VolumeMount {
  std::string source;  // absolute host path (bind mount) or a named volume
  std::string target;
  bool readOnly = false;
  // Set only by the agent for mounts it adds itself (the agent socket); never
  // read from JSON. Such a mount skips the bind-source rule and is never
  // prepared on disk.
  bool agentManaged = false;

  bool operator==(const VolumeMount&) const = default;
};

struct ServiceSpec {
  std::string name;
  std::string targetType;
  int64_t targetPort = 0;
  std::string appPath;

  bool operator==(const ServiceSpec&) const = default;
};

// A secret generated per instance; length and charset go to the provider as
// they stand (0 and "" when absent).
struct SecretField {
  std::string key;
  int64_t length = 0;
  std::string charset;

  bool operator==(const SecretField&) const = default;
};

struct Spec {
  std::string image;
  std::map<std::string, std::string> env;
  // nullopt when the document had no array (or null): the configuration hash
  // tells that apart from an empty array.
  std::optional<std::vector<PortMap>> ports;
  std::optional<std::vector<VolumeMount>> volumes;
  std::string network;
  std::optional<std::vector<std::string>> cmd;
  std::map<std::string, std::string> labels;
  std::vector<ServiceSpec> services;
  std::vector<SecretField> secretsSchema;
  int64_t minDiskMb = 0;  // "min_disk_mb"

  bool operator==(const Spec&) const = default;
};

// Reads config_json: keys matched exactly or else without regard to case,
// unknown keys ignored, null leaves a field at its default, integers only.
// Errors: ErrEmptySpec for empty or white-space text, "parse spec: <cause>",
// "spec.image is required". Nothing else is validated here.
[[nodiscard]] Result<Spec> ParseSpec(std::string_view configJson);

// One "secretsSchema" entry ("key", "length", "charset"); the compose spec's
// "secrets_schema" entries have the same shape.
[[nodiscard]] Status decodeSecretField(const nlohmann::ordered_json& v, SecretField& out);

}  // namespace tessal::container

#pragma once
// The runtime spec of a "compose" instance: the JSON document stored as the
// instance's config_json, read by the reconciler and applied by the compose
// driver.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/container/spec.h"
#include "common/error.h"

namespace tessal::compose {

inline constexpr Sentinel ErrEmptySpec{"compose spec is empty"};

// A service offered to the reverse proxy, reached at the first container of
// targetService.
struct ServiceSpec {
  std::string name;
  std::string targetService;
  int64_t targetPort = 0;
  std::string appPath;

  bool operator==(const ServiceSpec&) const = default;
};

struct Spec {
  // The compose file with its placeholders (${cfg.NAME}, ${secret.KEY}, ...).
  std::string composeBody;             // "compose_body"
  std::string primaryService;          // "primary_service"
  int64_t primaryPort = 0;             // "primary_port"
  std::map<std::string, std::string> imageDigests;  // "image_digests": reference -> "sha256:..."
  std::vector<container::SecretField> secretsSchema;  // "secrets_schema"
  std::vector<ServiceSpec> services;   // "services"
  std::map<std::string, std::string> config;  // "config": values of ${cfg.NAME}
  // "body_values": the other placeholders of the body resolved when the spec
  // was made, by name ("instance.id", "template.id", "env.NAME"); placed
  // into the body's tree as configuration values are.
  std::map<std::string, std::string> bodyValues;
  std::vector<std::string> secretEnvKeys;     // "secret_env_keys" (read by nobody)
  // The template may use images without digests; its body then passes the
  // body policy and its configuration values go in unescaped.
  bool allowUnpinnedImages = false;  // "allow_unpinned_images"
  std::string envFile;               // "env_file": the whole ".env"
  int64_t minDiskMb = 0;             // "min_disk_mb"

  bool operator==(const Spec&) const = default;
};

// Reads config_json with the container spec's rules (keys matched exactly or
// else without regard to case, unknown keys ignored). Errors: ErrEmptySpec for
// empty or white-space text, "parse compose spec: <cause>". Nothing else is
// validated here.
[[nodiscard]] Result<Spec> ParseSpec(std::string_view configJson);

}  // namespace tessal::compose

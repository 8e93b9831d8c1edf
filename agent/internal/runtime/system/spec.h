#pragma once
// The runtime spec of a "system" instance: the JSON document stored as the
// instance's config_json. Exactly one flavour is present: a host service
// (a native program run under launchd), a managed service, or a kiosk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/system/download_hosts.h"
#include "common/error.h"

namespace tessal::system {

inline constexpr Sentinel ErrEmptySpec{"empty system spec"};

struct FileSpec {
  std::string path;
  std::string mode;
  std::string content;
};

struct ServiceSpec {
  std::string name;
  std::string targetType;  // "target_type"
  int64_t targetPort = 0;  // "target_port"
  std::string appPath;     // "app_path"
};

struct HostServiceSpec {
  std::string kind;
  std::string binary;
  std::string binaryUrl;     // "binary_url"
  std::string binaryDigest;  // "binary_digest": "sha256:" + 64 lower-case hex
  std::string archive;       // "" or "tgz"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string dataDir;  // "data_dir"
};

struct Hardware {
  std::vector<std::string> groups;
  std::vector<std::string> devices;
};

struct ManagedServiceSpec {
  std::string kind;
  std::string binary;
  std::string binaryUrl;
  std::string binaryDigest;
  std::string archive;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<Hardware> hardware;
  std::vector<int64_t> listenPorts;  // "listen_ports"
};

struct KioskSpec {};

struct Spec {
  std::string unitName;      // withdrawn flavour; must be empty
  std::string unitTemplate;  // withdrawn flavour; must be empty
  std::vector<FileSpec> files;
  std::string exclusivityGroup;  // "exclusivity_group"
  std::vector<ServiceSpec> services;
  // A member written as null counts as absent.
  std::optional<HostServiceSpec> hostService;
  std::optional<ManagedServiceSpec> managedService;
  std::optional<KioskSpec> kiosk;

  // Checks the spec against the fixed allow-lists and `downloadHosts`; the
  // first failing rule's error comes back, e.g. "system spec: exactly one of
  // host_service, managed_service or kiosk is required".
  [[nodiscard]] Status Validate(const DownloadHosts& downloadHosts) const;
};

// Reads and validates config_json (keys matched exactly or else without
// regard to case, unknown keys ignored). Errors: ErrEmptySpec for an empty
// text, "parse system spec: <cause>", or Validate's error unchanged.
[[nodiscard]] Result<Spec> ParseSpec(std::string_view configJson, const DownloadHosts& downloadHosts);

// The flavour of a text that need not validate: "kiosk", "managed",
// "host_service" (checked in that order), or "" when none is present or the
// text does not decode.
std::string DetectFlavor(std::string_view configJson);

// Exposed for the host-service driver, which checks paths the same way.
// Errors: "system spec: file path %q contains control characters",
// "... must be absolute", "... is not in canonical form",
// "... is outside the allowed prefixes [/etc/tessal/ /var/lib/tessal/ /opt/tessal/]".
[[nodiscard]] Status validateFilePath(std::string_view path);

}  // namespace tessal::system

#pragma once
// The agent's configuration file "agent.yml": six sections read once at
// start. The desktop app writes the file; a missing file means defaults.
// After Load the configuration is shared read-only (the entry alone sets
// telemetry.WireguardIP before handing it on).

#include <string>
#include <string_view>

#include "agent/internal/config/default_paths.h"
#include "common/error.h"

namespace tessal::config {

struct ServerConfig {
  std::string URL;        // "url": cloud backend base address; empty disables the cloud link
  std::string DeviceID;   // "deviceId"
  std::string AuthToken;  // "authToken": install token, exchanged once for a device token
};

struct RegistryConfig {
  std::string URL;  // "url"
};

struct PathsConfig {
  std::string StateDB;      // "stateDb"
  std::string Socket;       // "socket"
  std::string CaddyData;    // "caddyData"
  std::string CaddyConfig;  // "caddyConfig"
  std::string AuditLog;     // "auditLog"
  std::string ComposeRoot;  // "composeRoot"
  std::string UserKeysDir;  // "userKeysDir"
};

// The proxy's image when the configuration names none: one exact Caddy
// release, so every machine runs the proxy the agent was made for.
inline constexpr std::string_view kDefaultProxyImage = "caddy:2.11.4-alpine";

struct IngressConfig {
  bool Disabled = false;    // "disabled"
  std::string Image;        // "image"
  std::string Network;      // "network"
  int HTTPPort = 0;         // "httpPort"
  int HTTPSPort = 0;        // "httpsPort"
  bool Containerized = false;  // "containerized"
  // "publishAddress": the host address the proxy's ports are published on;
  // empty means every address. The desktop app names the host gateway,
  // since its forwarders hold the same ports on the tunnel's address.
  std::string PublishAddress;
};

struct TelemetryConfig {
  std::string WireguardIP;  // "wireguardIp"
};

struct DockerConfig {
  std::string Bin;        // "bin"
  std::string Host;       // "host"
  std::string ConfigDir;  // "configDir"
};

struct Config {
  ServerConfig server;
  RegistryConfig registry;
  PathsConfig paths;
  IngressConfig ingress;
  TelemetryConfig telemetry;
  DockerConfig docker;

  // Puts the default in place of each empty path, empty ingress image and
  // network, and zero ingress port. Nothing else is touched (a negative port
  // stays negative).
  void applyDefaults();
};

// Reads the file at path (empty: DefaultPath()) and applies the defaults.
// A missing file gives the defaults and no error. Errors: "read <path>: ..."
// for any other read failure, "parse <path>: ..." for text that is not YAML
// or a value of the wrong type.
[[nodiscard]] Result<Config> Load(std::string path);

// The YAML text as a configuration, without defaults. Keys match exactly;
// unknown keys are ignored; an empty document leaves every field empty.
// Errors carry the YAML parser's message and line; the text first passes the
// agent's YAML pre-pass (manifest/yaml_scan.h), whose refusals begin "yaml: ".
[[nodiscard]] Result<Config> parse(std::string_view yaml);

}  // namespace tessal::config

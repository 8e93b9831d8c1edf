#pragma once
// Row types of the desired-state tables.
//
// Times are std::chrono::system_clock time points holding whole seconds; they
// are written to and read from INTEGER columns as Unix seconds. The zero time
// is the default-constructed time point (the Unix epoch), which is also what
// a NULL or 0 column reads as.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessal::store {

using Time = std::chrono::system_clock::time_point;

// Values of Instance::Runtime.
inline constexpr std::string_view RuntimeContainer{"container"};
inline constexpr std::string_view RuntimeSystem{"system"};
inline constexpr std::string_view RuntimeCompose{"compose"};

// Values of Instance::DesiredState.
inline constexpr std::string_view DesiredInstalled{"installed"};
inline constexpr std::string_view DesiredStopped{"stopped"};
inline constexpr std::string_view DesiredRemoved{"removed"};

struct Instance {
  std::string ID;
  std::string TemplateID;
  std::string Runtime;
  std::string Version;
  std::string DesiredState;
  // The runtime spec; sealed at rest, always plain here.
  std::string ConfigJSON;
  std::string ObservedState;
  std::string ObservedJSON;
  Time ObservedAt{};
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const Instance&) const = default;
};

struct InstanceService {
  std::string InstanceID;
  std::string ServiceName;
  // "host_port", "docker_dns" or "unix_socket".
  std::string TargetType;
  std::string Target;
  std::string AppPath;

  bool operator==(const InstanceService&) const = default;
};

struct Domain {
  std::string Domain;
  std::string DesiredStatus;
  std::string ObservedStatus;
  Time CertNotAfter{};
  std::string CertIssuer;
  std::string LastError;
  std::string BasicAuthUser;
  std::string BasicAuthHash;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool operator==(const store::Domain&) const = default;
};

struct IngressBinding {
  std::string Domain;
  std::string InstanceID;
  std::string ServiceName;
  int64_t LocalPort = 0;
  // "root" or "path"; empty is written as "root".
  std::string Mode;
  std::string PathPrefix;

  bool operator==(const IngressBinding&) const = default;
};

}  // namespace tessal::store

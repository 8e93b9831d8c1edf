#pragma once
// What the app reads of the Docker Engine API, decoded strictly: keys match
// exactly, other keys are ignored, a required key that is missing, null or
// of another type fails the whole decode, and integers must fit their kind
// (unsigned counters, signed sizes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::app {

// One element of "/containers/json?all=1".
struct DockerContainer {
  std::string id;                  // "Id", as the engine reports it
  std::vector<std::string> names;  // "Names", each with its leading "/"
  std::string image;               // "Image"
  std::string state;               // "State", e.g. "running"
  std::string status;              // "Status", for people

  bool operator==(const DockerContainer&) const = default;
};

// "/info".
struct DockerInfo {
  int64_t memTotal = 0;  // "MemTotal", bytes of the engine's memory
  int64_t ncpu = 0;      // "NCPU"
  // "DockerRootDir": the engine's data root, whose filesystem holds the
  // apps' images, containers and volumes.
  std::optional<std::string> dockerRootDir;

  bool operator==(const DockerInfo&) const = default;
};

// "/system/df".
struct DockerDiskUsage {
  struct Volume {
    struct UsageData {
      int64_t size = 0;  // "Size"; -1 when the engine could not tell
    };
    std::optional<UsageData> usageData;  // "UsageData"
  };
  struct BuildCacheRecord {
    int64_t size = 0;  // "Size"
  };

  int64_t layersSize = 0;                                // "LayersSize"
  std::optional<std::vector<Volume>> volumes;            // "Volumes"
  std::optional<std::vector<BuildCacheRecord>> buildCache;  // "BuildCache"

  // The layers, plus every volume's size as reported (a negative one
  // lowers the sum), plus every build-cache record's size (negative ones
  // count 0). Held at the bounds of int64_t instead of wrapping.
  int64_t totalUsedBytes() const;
};

// "/containers/<id>/stats?stream=false": one sample.
struct ContainerStats {
  struct CPUUsage {
    uint64_t totalUsage = 0;  // "total_usage", nanoseconds
  };
  struct CPUStats {
    CPUUsage cpuUsage;                      // "cpu_usage"
    std::optional<uint64_t> systemCpuUsage;  // "system_cpu_usage"
    std::optional<uint64_t> onlineCpus;      // "online_cpus"
  };
  struct MemStats {
    std::optional<uint64_t> usage;                           // "usage", bytes
    std::optional<uint64_t> limit;                           // "limit", bytes
    std::optional<std::map<std::string, uint64_t>> stats;    // "stats"
  };

  CPUStats cpuStats;       // "cpu_stats"
  MemStats memoryStats;    // "memory_stats"
};

// Decoders of an answer's body, one per model (the container list as a
// vector). Errors name the key, e.g. "missing key \"Image\"".
template <class T>
[[nodiscard]] Result<T> decodeDocker(std::string_view body);

template <>
Result<std::vector<DockerContainer>> decodeDocker(std::string_view body);
template <>
Result<DockerInfo> decodeDocker(std::string_view body);
template <>
Result<DockerDiskUsage> decodeDocker(std::string_view body);
template <>
Result<ContainerStats> decodeDocker(std::string_view body);

}  // namespace tessal::app

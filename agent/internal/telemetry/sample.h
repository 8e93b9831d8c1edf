#pragma once
// One telemetry sample: load and addresses of the machine at one moment.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::telemetry {

struct Sample {
  std::optional<double> CPUUsage;     // "cpu_usage": busy percent of all CPUs since the previous sample
  std::optional<uint64_t> RAMUsed;    // "ram_used": bytes in use, at most RAMTotal
  std::optional<uint64_t> RAMTotal;   // "ram_total": physical memory, bytes
  std::optional<uint64_t> DiskUsed;   // "disk_used": bytes of / not available to ordinary users
  std::optional<uint64_t> DiskTotal;  // "disk_total": size of /, bytes
  std::optional<double> TempCPU;      // "temp_cpu": never filled by the collector
  std::string WireguardIP;            // "wireguard_ip"
  std::string LocalIP;                // "local_ip"
  std::string PublicIP;               // "public_ip"
  // "system": {"agent_version": ...}; set by the syncer. An empty version
  // is left out of the object.
  std::optional<std::string> AgentVersion;
};

// The event's object: members in the order above, absent and empty ones
// left out.
nlohmann::ordered_json toJSON(const Sample& sample);

}  // namespace tessal::telemetry

/*
 * Turns a Sample into a JSON object whose keys appear in assignment order, because ordered_json
 * keeps insertion order. Optional numbers are written whenever they are present, even when zero;
 * strings are written only when non-empty.
 */
#include "agent/internal/telemetry/sample.h"

namespace tessal::telemetry {

nlohmann::ordered_json toJSON(const Sample& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (s.CPUUsage) out["cpu_usage"] = *s.CPUUsage;
  if (s.RAMUsed) out["ram_used"] = *s.RAMUsed;
  if (s.RAMTotal) out["ram_total"] = *s.RAMTotal;
  if (s.DiskUsed) out["disk_used"] = *s.DiskUsed;
  if (s.DiskTotal) out["disk_total"] = *s.DiskTotal;
  if (s.TempCPU) out["temp_cpu"] = *s.TempCPU;
  if (!s.WireguardIP.empty()) out["wireguard_ip"] = s.WireguardIP;
  if (!s.LocalIP.empty()) out["local_ip"] = s.LocalIP;
  if (!s.PublicIP.empty()) out["public_ip"] = s.PublicIP;
  // A present but empty version still yields "system": {}.
  if (s.AgentVersion) {
    nlohmann::ordered_json system = nlohmann::ordered_json::object();
    if (!s.AgentVersion->empty()) system["agent_version"] = *s.AgentVersion;
    out["system"] = std::move(system);
  }
  return out;
}

}  // namespace tessal::telemetry

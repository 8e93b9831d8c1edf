#include "agent/internal/compat/identity.h"

#include "agent/internal/telemetry/host_stats.h"
#include "agent/internal/telemetry/meminfo.h"
#include "common/lines.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::compat {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

nlohmann::ordered_json toJSON(const Identity& id) {
  nlohmann::ordered_json out;
  out["device"] = id.Device;
  out["architecture"] = id.Architecture;
  out["os_id"] = id.OSID;
  out["os_version"] = id.OSVersion;
  out["ram_total_mb"] = id.RAMTotalMB;
  out["disk_free_mb"] = id.DiskFreeMB;
  return out;
}

std::string deviceFromModel(std::string_view model) {
  model = trimSpace(model);
  while (!model.empty() && model.back() == '\0') model.remove_suffix(1);
  if (model.find("Raspberry Pi 5") != std::string_view::npos) return "raspberry-pi-5";
  if (model.find("Raspberry Pi 4") != std::string_view::npos) return "raspberry-pi-4";
  return "generic-arm64";
}

OSRelease parseOSRelease(std::string_view text) {
  OSRelease out;
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    if (line.size() >= kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = stripQuotes(line.substr(eq + 1));
    if (key == "ID") out.id = value;
    if (key == "VERSION_ID") out.versionID = value;
  }
  return out;
}

int64_t ramTotalMB(std::string_view meminfo) {
  return static_cast<int64_t>(telemetry::parseMeminfo(meminfo).memTotalKiB.value_or(0) / 1024);
}

Identity Detect(const std::string& dataRoot) {
  Identity id;
  id.Architecture = "linux/arm64";
  auto model = readFile("/proc/device-tree/model");
  id.Device = deviceFromModel(model ? *model : "");
  if (auto text = readFile("/etc/os-release")) {
    auto rel = parseOSRelease(*text);
    id.OSID = rel.id;
    id.OSVersion = rel.versionID;
  }
  if (auto text = readFile("/proc/meminfo")) {
    id.RAMTotalMB = ramTotalMB(*text);
  }
  if (!dataRoot.empty()) {
    if (auto fs = telemetry::statFileSystem(dataRoot)) {
      id.DiskFreeMB = static_cast<int64_t>((fs->availableBlocks * fs->blockSize) >> 20);
    }
  }
  return id;
}

}  // namespace tessal::compat

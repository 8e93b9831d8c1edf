/*
 * Builds the compatibility Identity of the host. Detect reads uname, the device-tree model,
 * os-release, meminfo and the file system under the data root, and hands each text to a small
 * parser that works on strings alone, so each parser can be tested without the files. Any source
 * that cannot be read leaves its field at its empty or zero value. toJSON then turns the result
 * into an ordered JSON object.
 */
#include "agent/internal/compat/identity.h"

#include <sys/utsname.h>

#include "agent/internal/telemetry/host_stats.h"
#include "agent/internal/telemetry/meminfo.h"
#include "common/lines.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::compat {
namespace {

// A line of this length or more (65536 bytes) ends os-release parsing.
constexpr size_t kMaxLine = 64 * 1024;

// Strips every leading and trailing double quote, not just one matched pair: "\"\"ubuntu\"\""
// gives ubuntu, and an unbalanced "\"24.04" gives 24.04.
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

std::string deviceFromModel(std::string_view model, std::string_view arch) {
  // Trailing NULs are removed after white space is trimmed, so a model text ending in a NUL still
  // compares cleanly.
  model = trimSpace(model);
  while (!model.empty() && model.back() == '\0') model.remove_suffix(1);
  // These are substring tests, so "Raspberry Pi Compute Module 4 Rev 1.0" matches neither and
  // becomes generic.
  if (model.find("Raspberry Pi 5") != std::string_view::npos) return "raspberry-pi-5";
  if (model.find("Raspberry Pi 4") != std::string_view::npos) return "raspberry-pi-4";
  return "generic-" + std::string(arch);
}

std::string engineArch(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.starts_with("armv")) return "arm";
  // Matches i?86: "i686" gives "386", while "ia64" fails the "86" test and stays as it is.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  return std::string(machine);
}

std::string HostArch() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return engineArch(names.machine);
}

OSRelease parseOSRelease(std::string_view text) {
  OSRelease out;
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    // The length is tested before the CR is removed, and the break drops every later line, so a
    // later ID cannot override.
    if (line.size() >= kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    // The key is everything before the first '=', compared exactly with no trimming; the value is
    // everything after it, so "ID=a=b" gives "a=b".
    std::string_view value = stripQuotes(line.substr(eq + 1));
    if (key == "ID") out.id = value;
    if (key == "VERSION_ID") out.versionID = value;
  }
  return out;
}

int64_t ramTotalMB(std::string_view meminfo) {
  // Integer division rounds down: 8000000 kB gives 7812 MiB, and 1023 kB gives 0.
  return static_cast<int64_t>(telemetry::parseMeminfo(meminfo).memTotalKiB.value_or(0) / 1024);
}

Identity Detect(const std::string& dataRoot) {
  Identity id;
  const std::string arch = HostArch();
  // When uname fails this is "linux/" and the device becomes "generic-".
  id.Architecture = "linux/" + arch;
  auto model = readFile("/proc/device-tree/model");
  id.Device = deviceFromModel(model ? *model : "", arch);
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
      // Available blocks times fragment size gives bytes, and shifting right by 20 gives whole
      // MiB: 262144 blocks of 4096 bytes give 1024.
      id.DiskFreeMB = static_cast<int64_t>((fs->availableBlocks * fs->fragmentSize) >> 20);
    }
  }
  return id;
}

}  // namespace tessal::compat

#pragma once
// The compatibility record of "agent:register": what kind of machine the
// agent runs on, detected from /proc/device-tree/model, /etc/os-release,
// /proc/meminfo and the free space under the data root.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::compat {

struct Identity {
  std::string Device;        // "device": "raspberry-pi-5", "raspberry-pi-4" or "generic-<arch>"
  std::string Architecture;  // "architecture": "linux/<arch>", the machine's own
  std::string OSID;          // "os_id": ID of /etc/os-release
  std::string OSVersion;     // "os_version": VERSION_ID of /etc/os-release
  int64_t RAMTotalMB = 0;    // "ram_total_mb": MemTotal in MiB
  int64_t DiskFreeMB = 0;    // "disk_free_mb": space ordinary users may use under the data root, MiB
};

// Members in the order above.
nlohmann::ordered_json toJSON(const Identity& identity);

// Reads the files; anything unreadable gives its empty or zero value. An
// empty dataRoot gives DiskFreeMB 0. Keeps no state; safe to run at once
// from several threads.
Identity Detect(const std::string& dataRoot);

// ---- The readings, on text ---------------------------------------------------

// The device kind of a device-tree model text (white space and trailing NULs
// trimmed first); "generic-" and the architecture for any other board.
std::string deviceFromModel(std::string_view model, std::string_view arch);

// The Docker Engine's name of a uname machine text (x86_64 is "amd64",
// aarch64 "arm64", armv7l "arm", i686 "386"); other texts as they are.
std::string engineArch(std::string_view machine);

// engineArch of this machine's uname(2); "" when uname fails.
std::string HostArch();

struct OSRelease {
  std::string id;
  std::string versionID;
};
// ID and VERSION_ID of os-release text; a later line overrides an earlier
// one; surrounding double quotes are stripped. A line over 64 KiB ends the
// reading.
OSRelease parseOSRelease(std::string_view text);

// MemTotal of /proc/meminfo text in MiB, rounded down; 0 without one.
int64_t ramTotalMB(std::string_view meminfo);

}  // namespace tessal::compat

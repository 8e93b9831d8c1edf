#pragma once
// The facts of this machine that the app shows and decides with, read fresh
// on every call from Linux's files and calls (os-release, DMI, cpuinfo,
// uname, sysconf, statvfs). Each source can be replaced, so tests run on
// fixed facts. No call fails: a missing fact takes its default.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Platform/docker_engine.h"
#include "Platform/volume_space.h"

namespace tessal::app {

// The one rule for a machine's memory in whole GB (GB being 2^30 bytes,
// as everywhere in the app): rounded to the nearest, so every page that
// names this computer's memory names the same figure.
int wholeMemoryGB(double gib);

struct MacFactSources {
  // Prefix of /etc, /proc and /sys ("/" on the machine itself).
  std::filesystem::path root = "/";
  std::function<std::optional<std::string>()> hostName;     // gethostname
  std::function<std::optional<std::string>()> machine;      // uname's machine
  std::function<std::optional<uint64_t>()> memoryBytes;      // sysconf
  std::function<int()> onlineProcessors;                     // sysconf
  // Total and available bytes of the volume holding "/" (statvfs).
  std::function<std::optional<std::pair<uint64_t, uint64_t>>()> rootVolume;
  // The filesystem holding any path (volumeSpace): the engine's data root.
  std::function<std::optional<VolumeSpace>(const std::filesystem::path&)> volume;

  // This user's access to the host's Docker Engine (the set-up's check);
  // none: not checked.
  std::function<EngineStatus()> engine;

  static MacFactSources system();
};

struct MacInfo {
  std::string hostName;
  std::string model;
  std::string chip;
  int cpuCores = 0;
  std::string osVersion;
  std::string architecture;
  double physicalMemoryGB = 0;  // in 2^30 bytes; shown as wholeMemoryGB
  double diskTotalGB = 0;
  double diskFreeGB = 0;
  int osMajorVersion = 0;
  // Kept for the system check and the laptop rule.
  std::string osName;
  std::string osId;
  std::string osIdLike;
  std::string osVersionId;  // VERSION_ID as written ("18.04")
  std::string osCodename;   // VERSION_CODENAME ("trixie"): all Debian testing names
  // The Debian release the system is built from (Debian's own major
  // version, else by /etc/debian_version); 0 when unknown.
  int debianBase = 0;
  std::optional<int> chassisType;

  static MacInfo current(const MacFactSources& sources = MacFactSources::system());
  // The DMI product UUID; "" when unreadable (often root-only).
  static std::string hardwareUUID(const MacFactSources& sources = MacFactSources::system());
  // PRETTY_HOSTNAME, else the host name without ".local", else "Mac".
  static std::string computerName(const MacFactSources& sources = MacFactSources::system());
  // Only "hw.model" is known: the DMI product name.
  static std::optional<std::string> sysctlString(const std::string& name,
                                                 const MacFactSources& sources = MacFactSources::system());
};

}  // namespace tessal::app

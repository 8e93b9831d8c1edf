#pragma once
// The machine's load figures and network interfaces, read from the kernel:
// /proc/stat, /proc/meminfo, sysconf, statfs, getifaddrs and a UDP socket.
// HostStats is the seam the collector reads through; tests use a fake.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/telemetry/addresses.h"
#include "agent/internal/telemetry/proc_stat.h"
#include "common/error.h"

namespace tessal::telemetry {

// statfs figures of one file system. Block counts are in fragments
// (f_frsize), which is not always the preferred I/O size (f_bsize).
struct FileSystemStats {
  uint64_t blocks = 0;
  uint64_t availableBlocks = 0;  // what ordinary users may still use
  uint64_t fragmentSize = 0;
};

class HostStats {
 public:
  virtual ~HostStats() = default;
  [[nodiscard]] virtual Result<CPUTicks> cpuTicks() = 0;
  // Physical memory, bytes.
  [[nodiscard]] virtual Result<uint64_t> physicalMemory() = 0;
  // Memory in use, bytes (total less what is available without swapping).
  [[nodiscard]] virtual Result<uint64_t> memoryUsed() = 0;
  [[nodiscard]] virtual Result<FileSystemStats> fileSystem(const std::string& path) = 0;
  // Interfaces in index order with their addresses; empty on failure.
  virtual std::vector<NetInterface> interfaces() = 0;
  // The local address of a UDP socket connected to probe:80 (nothing is
  // sent); "" when probe is empty or the socket cannot be set up.
  virtual std::string outboundIP(const std::string& probe) = 0;
};

// statfs(2) of path. Errors: "statfs <path>: <reason>".
[[nodiscard]] Result<FileSystemStats> statFileSystem(const std::string& path);

class LinuxHostStats final : public HostStats {
 public:
  Result<CPUTicks> cpuTicks() override;
  Result<uint64_t> physicalMemory() override;
  Result<uint64_t> memoryUsed() override;
  Result<FileSystemStats> fileSystem(const std::string& path) override { return statFileSystem(path); }
  std::vector<NetInterface> interfaces() override;
  std::string outboundIP(const std::string& probe) override;
};

}  // namespace tessal::telemetry

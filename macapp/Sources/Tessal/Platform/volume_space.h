#pragma once
// The size and the free space of the filesystem that holds a path
// (statvfs), for the figures the app shows of this machine's disks.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessal::app {

struct VolumeSpace {
  uint64_t total = 0;      // bytes of the filesystem
  uint64_t available = 0;  // bytes an unprivileged writer may still use
  // Bytes in use. Blocks kept back for root count neither here nor as
  // available, so total may exceed the two together.
  uint64_t used = 0;

  bool operator==(const VolumeSpace&) const = default;
};

// None when the path cannot be looked up (missing, or in another mount
// namespace's view only).
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path);
// The figures of one statvfs answer.
VolumeSpace volumeSpaceOf(const struct statvfs& v);

}  // namespace tessal::app

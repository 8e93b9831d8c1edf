#include "Platform/volume_space.h"

#include <sys/statvfs.h>

namespace tessal::app {

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  return VolumeSpace{static_cast<uint64_t>(v.f_blocks) * v.f_frsize, static_cast<uint64_t>(v.f_bavail) * v.f_frsize};
}

}  // namespace tessal::app

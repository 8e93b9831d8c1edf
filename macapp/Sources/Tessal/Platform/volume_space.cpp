/*
 * Turns one statvfs answer into byte counts by multiplying each block count by the fragment size
 * f_frsize, and looks up that answer for a path.
 */
#include "Platform/volume_space.h"

namespace tessal::app {

VolumeSpace volumeSpaceOf(const struct statvfs& v) {
  const uint64_t block = v.f_frsize;
  // Clamped at zero when the free blocks exceed the total, so the unsigned subtraction cannot
  // wrap.
  const uint64_t inUse = v.f_blocks > v.f_bfree ? v.f_blocks - v.f_bfree : 0;
  return VolumeSpace{.total = static_cast<uint64_t>(v.f_blocks) * block,
                     .available = static_cast<uint64_t>(v.f_bavail) * block,
                     .used = inUse * block};
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  return volumeSpaceOf(v);
}

}  // namespace tessal::app

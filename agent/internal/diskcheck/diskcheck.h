#pragma once
// The free-disk floor below which the drivers refuse to pull images or start
// compose projects, combined with a template's own requirement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::diskcheck {

inline constexpr uint64_t kDefaultMinFreeBytes = 2147483648;  // 2 GiB
inline constexpr const char* kMinFreeEnv = "TESSAL_MIN_FREE_DISK_BYTES";

struct FreeSpace {
  uint64_t bytes = 0;
  bool known = false;
};

// The floor from TESSAL_MIN_FREE_DISK_BYTES, read anew on each call.
uint64_t MinFreeBytes();
// The floor for a given variable value: an unsigned decimal 64-bit number;
// unset, empty, anything else or 0 give the 2 GiB default.
uint64_t minFreeBytesFrom(std::optional<std::string_view> envValue);

// Bytes available to this user on the file system holding path; known is
// false when the file system cannot be queried (e.g. the path is missing).
FreeSpace FreeBytes(const std::string& path);

// Succeeds when the free space at path is at least the larger of the floor
// and required, or when the free space cannot be determined.
[[nodiscard]] Status EnsureFreeAtLeast(const std::string& path, uint64_t required);
// The same decision on given inputs.
[[nodiscard]] Status checkFree(FreeSpace free, uint64_t floor, uint64_t required);

// n MiB in bytes; 0 for n <= 0, and saturated rather than wrapped for
// values whose byte count exceeds 64 bits.
uint64_t MiB(int64_t n);

// "%d B" below 1024, else one decimal and a binary unit: 1536 -> "1.5 KiB".
std::string humanize(uint64_t bytes);

}  // namespace tessal::diskcheck

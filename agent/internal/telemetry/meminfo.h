#pragma once
// Memory figures from /proc/meminfo.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessal::telemetry {

// Values in KiB as the file gives them; absent when the file has no such
// line. The first line of a name counts; a value that is not a whole
// number reads as 0.
struct Meminfo {
  std::optional<uint64_t> memTotalKiB;
  std::optional<uint64_t> memAvailableKiB;
};

Meminfo parseMeminfo(std::string_view text);

}  // namespace tessal::telemetry

/*
 * Decides whether there is enough free disk. MinFreeBytes reads the floor from the environment,
 * FreeBytes asks the file system how much this user may still write, and checkFree compares the
 * free space with the larger of the floor and the template's requirement, choosing the wording of
 * any refusal. EnsureFreeAtLeast chains the three. MiB and humanize convert sizes to and from the
 * units used in the messages.
 */
#include "agent/internal/diskcheck/diskcheck.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tessal::diskcheck {

uint64_t minFreeBytesFrom(std::optional<std::string_view> envValue) {
  if (!envValue || envValue->empty()) return kDefaultMinFreeBytes;
  const std::string_view text = *envValue;
  // from_chars accepts no sign or blanks, so only plain decimal digits pass.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // An out-of-range number sets ec, and trailing text leaves end short of the string's end: "10MB"
  // stops at 'M'. Both cases, like 0, fall back to the default.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefaultMinFreeBytes;
  return value;
}

uint64_t MinFreeBytes() {
  const char* value = std::getenv(kMinFreeEnv);
  return minFreeBytesFrom(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

FreeSpace FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return {};
  // f_bavail counts fragments of f_frsize bytes: the blocks left to a user
  // without privileges.
  return {static_cast<uint64_t>(fs.f_frsize) * static_cast<uint64_t>(fs.f_bavail), true};
}

Status checkFree(FreeSpace free, uint64_t floor, uint64_t required) {
  if (!free.known) return {};
  const uint64_t need = std::max(floor, required);
  if (free.bytes >= need) return {};
  // The template wording is chosen only when the requirement alone sets the need. For example,
  // floor 2 GiB, required 4 GiB and 3 GiB free gives "template requires 4.0 GiB". A requirement
  // equal to the floor gives the generic message.
  if (required == need && floor < need) {
    return fail(fmt::format(
        "insufficient disk space: {} free, template requires {} free. Free up space or choose a smaller option and retry",
        humanize(free.bytes), humanize(need)));
  }
  return fail(fmt::format("insufficient disk space: {} free, need at least {} \u2014 free up space and retry",
                          humanize(free.bytes), humanize(need)));
}

Status EnsureFreeAtLeast(const std::string& path, uint64_t required) {
  return checkFree(FreeBytes(path), MinFreeBytes(), required);
}

uint64_t MiB(int64_t n) {
  constexpr uint64_t kMiB = 1048576;
  if (n <= 0) return 0;
  const auto count = static_cast<uint64_t>(n);
  // Checked before multiplying so the product cannot wrap.
  if (count > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
  return count * kMiB;
}

std::string humanize(uint64_t bytes) {
  constexpr uint64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  uint64_t divisor = kUnit;
  int divisions = 0;
  // Each pass divides by 1024 once more, until the quotient drops below 1024. divisions then
  // indexes "KMGTPE", starting at K. For 1536 the loop never runs, giving 1.5 KiB. For UINT64_MAX
  // it runs five times, giving 16.0 EiB.
  for (uint64_t quotient = bytes / kUnit; quotient >= kUnit; quotient /= kUnit) {
    divisor *= kUnit;
    ++divisions;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(divisor),
                     "KMGTPE"[divisions]);
}

}  // namespace tessal::diskcheck

/*
 * Parses the numeric user id from an image's USER text. It accepts only plain decimal digits
 * before any ":", and only a value that fits in 32 bits.
 */
#include "agent/internal/runtime/container/image_user.h"

#include <charconv>
#include <cstdint>

#include "common/trim_space.h"

namespace tessal::container {

std::optional<uint32_t> uidFromImageUser(std::string_view user) {
  user = trimSpace(user);
  if (user.empty()) return 0;
  std::string_view name = user.substr(0, user.find(':'));
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  // A value past 32 bits, such as "4294967296", makes from_chars report out of range.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  // (uid_t)-1 means "leave the owner" to chown, not a user.
  if (uid == UINT32_MAX) return std::nullopt;
  return uid;
}

}  // namespace tessal::container

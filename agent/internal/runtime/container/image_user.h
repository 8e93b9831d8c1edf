#pragma once
// The numeric user an image runs as, read from its USER setting, so the
// driver can hand a writable bind directory to that user.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessal::container {

// The user id of a USER text: trimmed of white space, empty is 0, otherwise
// the part before the first ":" must be a decimal number ("1000:staff" is
// 1000). A user name gives nullopt; the group part plays no role.
std::optional<uint32_t> uidFromImageUser(std::string_view user);

}  // namespace tessal::container

#pragma once
// bcrypt hashing of basic-auth passwords for the reverse proxy.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::basicauth {

inline constexpr int kBcryptCost = 10;

// A bcrypt hash ("$2b$10$" + 53 characters) of the password's bytes with a
// fresh random salt; it satisfies ValidHash. Errors read "hash password: ...".
// Passwords longer than 72 bytes or holding a NUL byte are refused rather
// than silently cut short, so a hash never matches a different password.
[[nodiscard]] Result<std::string> Hash(std::string_view password);

}  // namespace tessal::basicauth

#pragma once
// Rules for a domain's HTTP basic-auth user name and password, and for the
// stored hash the reverse proxy is given.

#include <string_view>

#include "common/error.h"

namespace tessal::basicauth {

inline constexpr int kMinPasswordChars = 8;   // Unicode code points
inline constexpr int kMaxPasswordBytes = 72;  // bcrypt reads no further

// Checks user name, then password; the first failing rule's message is the
// error (for example "password must be at least 8 characters").
[[nodiscard]] Status ValidateCredentials(std::string_view user, std::string_view password);

// 1-64 characters of [A-Za-z0-9._@-], nothing else (no trailing line feed).
bool ValidUsername(std::string_view user);

// A 60-character bcrypt hash of variant 2a, 2b, 2x or 2y.
bool ValidHash(std::string_view hash);

}  // namespace tessal::basicauth

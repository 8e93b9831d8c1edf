#pragma once
// Random secret values for templates.

#include <string>

#include "common/error.h"

namespace tessal::store {

// A value of `length` (8..256) characters drawn from the cryptographic random
// source in the charset: "" or "alphanumeric", "alphanumeric_symbols", "hex",
// "base64" (cut to length) or "base64_bytes" (length bytes, padded base64).
[[nodiscard]] Result<std::string> GenerateSecretValue(const std::string& charset, int length);

}  // namespace tessal::store

#pragma once
// The canonical bytes a signed change is signed over: RFC 8785 (JSON
// Canonicalization Scheme) restricted to integers. Signers in any language
// produce the same bytes from the same value whatever member order or white
// space the change travelled with.

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::signedmut {

// Every number of a decoded change must be a base-10 integer that fits in a
// signed 64-bit integer: "non-integer number %q not allowed in mutations".
[[nodiscard]] Status normalize(const nlohmann::ordered_json& value);

// No white space; object members ordered by their names as UTF-16 code unit
// sequences; integers within +-(2^53-1) in plain decimal; strings escaped
// only where JSON requires (\b \t \n \f \r \" \\, other controls as \u00xx),
// everything else as its UTF-8 bytes. Fails on invalid UTF-8, on integers
// outside the JavaScript-safe range and on non-integer numbers. `sizeHint`
// is room reserved up front; the length of the text the value was read from
// serves.
[[nodiscard]] Result<std::string> canonicalize(const nlohmann::ordered_json& value, size_t sizeHint = 0);

}  // namespace tessal::signedmut

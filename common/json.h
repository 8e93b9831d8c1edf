#pragma once
// Go-compatible JSON text: the escaping and number forms of Go's
// encoding/json, so stored specs, audit lines, hashes and events match what
// peers expect byte for byte.

#include <string>
#include <string_view>

namespace tessal::json {

// Appends s as a JSON string literal: "<", ">", "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, control characters escaped, invalid UTF-8
// replaced by U+FFFD.
void appendString(std::string& out, std::string_view s);
std::string encodeString(std::string_view s);

}  // namespace tessal::json

#pragma once
// How manifest and configuration values are read where a text, a number or a
// flag is wanted. The rules are lenient on purpose: a template may write 8080
// or "8080" for a port, and either reads as 8080.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::manifest {

// Null gives ""; text itself; integers in decimal; booleans "true"/"false";
// an integral floating-point value as that integer, any other in its shortest
// decimal form ("1.5"); lists and mappings as compact JSON.
std::string toString(const nlohmann::json& v);

// Integers as they are; floating-point values truncated toward zero; text read
// as a decimal integer prefix (leading blanks skipped, optional sign, digits
// up to the first non-digit), 0 when it does not begin that way; anything else
// 0. Values beyond the 64-bit range saturate.
int64_t toInt(const nlohmann::json& v);

// A boolean itself; text equal to "true" in any letter case; otherwise false.
bool toBool(const nlohmann::json& v);

}  // namespace tessal::manifest

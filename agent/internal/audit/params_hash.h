#pragma once
// The digest of an entry's parameters, independent of member order.

#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/audit/entry.h"

namespace tessal::audit {

// "sha256:empty" for no parameters; "sha256:error" when they cannot be
// encoded (a non-finite number); else "sha256:" and the lower-case hex
// SHA-256 of the encoded canonical form (see canonicalize).
std::string HashParams(const Params& params);

// Every object, at any depth reached through objects and arrays, becomes an
// array of alternating key and value, keys in ascending byte order:
// {"b": 1, "a": "x"} -> ["a","x","b",1]. Arrays are canonicalised element by
// element; other values stay as they are.
nlohmann::json canonicalize(const nlohmann::json& value);

}  // namespace tessal::audit

#pragma once
// Members of a record that are read without regard to letter case must not
// differ only in case: a verifier and a reader could otherwise pick
// different members of the same signed bytes.

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::signedmut {

// Fails when two member names of `object` (not of nested objects) are equal
// under json::field's case folding: "member names %q and %q differ only in
// letter case". Anything but an object passes.
[[nodiscard]] Status rejectCaseVariants(const nlohmann::ordered_json& object);

}  // namespace tessal::signedmut

#pragma once
// The one form of an instance id. An id names the instance's engine objects
// (its container and compose project "tessal-<id>", the project's volumes
// and networks) and its folders, so it is checked wherever one comes in (the
// local API, the cloud's signed changes) and again by the drivers before
// they name anything by it.

#include <string_view>

#include "common/error.h"

namespace tessal::instanceid {

// 1 to 63 of a-z, 0-9 and "-", not beginning with "-"; and not an id whose
// "tessal-<id>" is one of the agent's own objects (the ingress proxy, its
// volume, the edge network), which an instance's objects would meet or take
// over. Errors: "invalid instance id %q: ..." with the rule it breaks.
[[nodiscard]] Status Validate(std::string_view id);

}  // namespace tessal::instanceid

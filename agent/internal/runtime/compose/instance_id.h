#pragma once
// The instance ids the compose driver accepts: they name projects, containers
// and workspace folders.

#include <string_view>

#include "common/error.h"

namespace tessal::compose {

// 1 to 63 of a-z, 0-9 and "-", not beginning with "-". Error:
// "invalid instance id \"...\"".
[[nodiscard]] Status validateInstanceID(std::string_view id);

}  // namespace tessal::compose

#pragma once
// The runner's owned file descriptor is the common one.

#include "common/unique_fd.h"

namespace tessal::vm {

using tessal::UniqueFd;

}  // namespace tessal::vm

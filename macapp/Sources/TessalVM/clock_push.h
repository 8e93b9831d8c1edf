#pragma once
// The clock-push line the guest's clock receiver reads.

#include <string>

#include "common/clock.h"

namespace tessal::vm {

// Whole seconds since 1970 (the fraction dropped, towards zero), in decimal,
// and one line feed.
std::string clockPushLine(Clock::WallTime now);

}  // namespace tessal::vm

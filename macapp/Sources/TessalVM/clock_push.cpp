/*
 * Formats a wall time as the guest's one-line clock-push message.
 */
#include "macapp/Sources/TessalVM/clock_push.h"

#include <fmt/format.h>

namespace tessal::vm {

std::string clockPushLine(Clock::WallTime now) { return fmt::format("{}\n", unixSeconds(now)); }

}  // namespace tessal::vm

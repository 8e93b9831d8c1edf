#pragma once
// Durations written as Go writes them: "30s", "1m30s", "500ms", "1.5h", "0".
// Flags, configuration and logs share this notation with the Go tools.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

// time.ParseDuration: an optional sign, then one or more decimal numbers
// (with optional fraction), each with a unit of ns, us (or µs/μs), ms, s, m
// or h; "0" alone needs no unit. Fails on anything else and on values beyond
// the range of int64 nanoseconds.
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// time.Duration.String: "1h30m0s", "1.5s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tessal

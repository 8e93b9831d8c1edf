#pragma once
// Log levels are whole numbers, so a level may sit between two names:
// debug -4, info 0, warn 4, error 8.

#include <string>
#include <string_view>

namespace tessal::logging {

inline constexpr int LevelDebug = -4;
inline constexpr int LevelInfo = 0;
inline constexpr int LevelWarn = 4;
inline constexpr int LevelError = 8;

// "warn", "WARN", "warn+1" (5), "debug-4" (-8): a name in any case and an
// optional signed decimal offset. Any other text, the empty one included,
// is info.
int parseLevel(std::string_view text);

// "DEBUG", "INFO", "WARN", "ERROR"; between names the lower one and the
// distance to it: "INFO+2", "DEBUG-4" below debug.
std::string levelName(int level);

}  // namespace tessal::logging

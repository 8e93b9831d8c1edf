#pragma once
// The app's own messages (qDebug/qInfo/qWarning/…) go to a log file in the
// app's folder as well as where they went before (standard error), so the
// diagnostics archive carries what the app itself said. The file is emptied
// at each start, as the agent's and the runner's logs are, and bounded: a
// line that would take it past its size first moves it to "<file>.1"
// (replacing the one before), so at most twice the size is kept.

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace tessal::app {

inline constexpr std::uintmax_t appLogLimit = 5 * 1024 * 1024;

// Opens (truncating) the file, mode 0600, removes an older one left from
// the last run, and installs the message handler for the rest of the
// process. On failure nothing changes.
[[nodiscard]] Result<void> startAppLog(const std::filesystem::path& file, std::uintmax_t limit = appLogLimit);

// Where the file's older part goes: "<file>.1".
std::filesystem::path olderAppLog(const std::filesystem::path& file);

}  // namespace tessal::app

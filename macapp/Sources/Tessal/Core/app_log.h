#pragma once
// The app's own messages (qDebug/qInfo/qWarning/…) go to a log file in the
// app's folder as well as where they went before (standard error), so the
// diagnostics archive carries what the app itself said. The file is emptied
// at each start, as the agent's and the runner's logs are.

#include <filesystem>

#include "common/error.h"

namespace tessal::app {

// Opens (truncating) the file, mode 0600, and installs the message handler
// for the rest of the process. On failure nothing changes.
[[nodiscard]] Result<void> startAppLog(const std::filesystem::path& file);

}  // namespace tessal::app

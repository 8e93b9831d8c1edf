#pragma once
// The machine's inhibitor: the desktop's on the session bus together with
// logind's lock, each of which refuses, saying why, where it can't be asked
// (no session bus, no logind, as on CI).

#include <QDBusConnection>
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

std::unique_ptr<Inhibitor> systemInhibitor();
// The same, on `bus` (a test's own) with `logind`'s systemd-inhibit and
// logind's settings under `root`.
std::unique_ptr<Inhibitor> systemInhibitor(QDBusConnection bus, std::optional<std::filesystem::path> logind,
                                           const std::filesystem::path& root = "/");

}  // namespace tessal::app

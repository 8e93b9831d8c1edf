#pragma once
// The idle action logind's settings set, as logind reads them: the last
// IdleAction= of its [Login] section in /etc/systemd/logind.conf and then in
// its drop-ins (logind.conf.d/*.conf in /etc, /run, /usr/local/lib and
// /usr/lib under systemd/, in the order of their names, a name in an earlier
// folder hiding the same name in a later one).

#include <filesystem>
#include <optional>
#include <string>

namespace tessal::app {

struct LogindIdleAction {
  std::string action;          // as set, e.g. "suspend"
  std::filesystem::path file;  // the file whose setting holds, as on the machine
  bool operator==(const LogindIdleAction&) const = default;
};

// None where no file sets it: logind then ignores idleness (its default).
// root: prefix of /etc, /run and /usr ("/" on the machine itself).
std::optional<LogindIdleAction> logindIdleAction(const std::filesystem::path& root = "/");

}  // namespace tessal::app

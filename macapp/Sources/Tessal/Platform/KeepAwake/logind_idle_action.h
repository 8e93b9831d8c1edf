#pragma once
// The idle action logind's settings set, as logind reads them: the last
// IdleAction= of its [Login] section in /etc/systemd/logind.conf and then in
// its drop-ins (logind.conf.d/*.conf in /etc, /run, /usr/local/lib and
// /usr/lib under systemd/, in the order of their names, a name in an earlier
// folder hiding the same name in a later one). An assignment logind cannot
// read (an empty one, another case, quotes, a comment after the value) it
// ignores, and so does this: the one before it holds.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::app {

struct LogindIdleAction {
  std::string action;          // as set, e.g. "suspend"
  std::filesystem::path file;  // the file whose setting holds, as on the machine
  bool operator==(const LogindIdleAction&) const = default;
};

// None where no file sets it: logind then ignores idleness (its default).
// root: prefix of /etc, /run and /usr ("/" on the machine itself).
std::optional<LogindIdleAction> logindIdleAction(const std::filesystem::path& root = "/");

// Whether the action puts the computer to sleep or ends the session
// (suspend, hibernate, power-off and the like); not ignore, nor lock, which
// only locks the screen.
bool sleepsOrEndsTheSession(std::string_view action);

// A drop-in of /etc/systemd/logind.conf.d that logind reads after the
// drop-in `file`, so a setting there holds over that file's; never `file`'s
// own name, which would hide the whole file.
std::filesystem::path laterDropIn(const std::filesystem::path& file);

}  // namespace tessal::app

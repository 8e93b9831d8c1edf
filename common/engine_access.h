#pragma once
// Whether this user can use the host's Docker Engine, and when not, why: the
// engine is not installed, not running, or its socket refuses this user
// (Debian's socket is root:docker 0660, so a user outside group docker is
// refused). The VM runner ends with a status of its own for each reason, so
// the app that started it can name the cause instead of a lost connection.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal {

enum class EngineAccess { usable, notInstalled, notRunning, noPermission };

inline constexpr Sentinel ErrEngineNotInstalled{"docker engine is not installed"};
inline constexpr Sentinel ErrEngineNotRunning{"docker engine is not running"};
inline constexpr Sentinel ErrEngineNoPermission{"docker engine refuses this user"};

// Where Debian's packages (and a local install) put the engine's daemon.
inline constexpr std::array<std::string_view, 4> kEngineProgramDirs = {"/usr/bin", "/usr/sbin", "/usr/local/bin",
                                                                       "/usr/local/sbin"};

// Whether an executable "dockerd" lies in one of dirs.
bool engineInstalled(std::span<const std::string_view> dirs = kEngineProgramDirs);

// The reason by the errno of a connect to the engine's socket (0: it
// connected). A refusal by the socket's mode is noPermission; anything
// else that keeps the connect from succeeding means no engine answers:
// notRunning where its daemon is installed, else notInstalled.
EngineAccess classifyEngineConnect(int connectErrno, bool installed);

struct EngineCheck {
  EngineAccess access = EngineAccess::usable;
  // What the connect said, for logs: "connect <path>: <reason>"; "" when usable.
  std::string detail;
  bool operator==(const EngineCheck&) const = default;
};

// One connect to socketPath (closed at once), classified.
EngineCheck checkEngine(std::string_view socketPath, bool installed);

// The sentinel of an access other than usable.
const Sentinel* engineAccessError(EngineAccess access);
// The access an error stands for, by its sentinel; none for another error.
std::optional<EngineAccess> engineAccessOf(const Error& error);

// The VM runner's exit statuses for an engine it cannot use. Above any
// signal number, because the app's child watcher reports a signal's
// number as the status.
inline constexpr int kExitEngineNotInstalled = 100;
inline constexpr int kExitEngineNotRunning = 101;
inline constexpr int kExitEngineNoPermission = 102;

// The exit status for an access other than usable (1 for usable).
int engineExitStatus(EngineAccess access);
// The access an exit status stands for; none for any other status.
std::optional<EngineAccess> engineAccessOfExitStatus(int status);

}  // namespace tessal

#pragma once
// The host's Docker Engine as this user may use it, and what the app tells
// the user when it may not: the cause in plain words and the one command
// that helps, or none where logging in again is enough. A desktop's user
// manager (GNOME's) may outlive a logout and start the app again with the
// old groups: where a new login is the step, a restart is named after it.
// Where its owner and mode leave group docker out, the text names them, and
// a session without the group is given the rest at once: the group's
// command where the user is not in it, and the new login. Where the socket
// refuses a session that has the group though they let it in, the text
// names what else keeps it out, which no restart changes. The command needs root, and a Debian installed with a root
// password gives its first user no sudo: so it is said to be an
// administrator's, run as root, and carries no "sudo".

#include <QString>
#include <optional>

#include "common/engine_access.h"

namespace tessal::app {

struct EngineAdvice {
  QString cause;    // what is wrong, alone (a state's message); "" for an engine this user can use
  QString remedy;   // who runs the command and how, ending where the command follows; "" likewise
  QString command;  // for an administrator to run as root; "" likewise
  // Once the command has run, restarting the runner lets this session in:
  // no new login is needed.
  bool restartHelps = false;
  // The cause and the remedy, the text shown above the command.
  QString text() const { return cause + ' ' + remedy; }
  bool operator==(const EngineAdvice&) const = default;
};

// The engine's socket as stat shows it.
struct EngineSocket {
  QString path;
  QString owner;  // user and group names, else their ids in digits
  QString group;
  unsigned mode = 0;  // the permission bits
  // "root:docker 660", as `stat -c '%U:%G %a'` says it.
  QString ownerAndMode() const;
  // Group docker may read and write it, as Debian sets it up.
  bool opensToGroupDocker() const;
  bool operator==(const EngineSocket&) const = default;
};

// Whose access to the engine is checked, and the socket that decides it.
struct EngineUser {
  QString name;  // the login name: the one to add to group docker
  // Group docker lists this user, but this login session began without it:
  // logging in again gives it, no administrator needs to act.
  bool groupAwaitsLogin = false;
  // This login session has group docker already.
  bool sessionHasGroup = false;
  // None when its owner and mode can't be read (its folder refuses).
  std::optional<EngineSocket> socket;
  bool operator==(const EngineUser&) const = default;
};

// The engine as one user found it.
struct EngineStatus {
  EngineCheck check;
  EngineUser user;
};

// One connect to the host engine's socket (TESSAL_VM_ENGINE_SOCKET or
// Docker's own) as this process's user, classified.
EngineStatus hostEngineStatus();

// The cause and its command (none for a user who only needs to log in
// again).
EngineAdvice engineAdvice(EngineAccess access, const EngineUser& user);

// This process's user, with group docker as the group database and this
// session have it, and the host engine's socket.
EngineUser currentEngineUser();

// The socket at path as stat shows it; none when stat fails.
std::optional<EngineSocket> engineSocketAt(const QString& path);

// The login name of this process's user, or its uid in digits.
QString currentUserName();

}  // namespace tessal::app

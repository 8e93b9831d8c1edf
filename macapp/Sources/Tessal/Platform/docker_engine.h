#pragma once
// The host's Docker Engine as this user may use it, and what the app tells
// the user when it may not: the cause in plain words and the one command
// that helps. That command needs root, and a Debian installed with a root
// password gives its first user no sudo: so it is said to be an
// administrator's, run as root, and carries no "sudo".

#include <QString>

#include "common/engine_access.h"

namespace tessal::app {

struct EngineAdvice {
  QString cause;    // what is wrong, alone (a state's message); "" for an engine this user can use
  QString remedy;   // who runs the command and how, ending where the command follows; "" likewise
  QString command;  // for an administrator to run as root; "" likewise
  // The cause and the remedy, the text shown above the command.
  QString text() const { return cause + ' ' + remedy; }
  bool operator==(const EngineAdvice&) const = default;
};

// The engine as one user found it.
struct EngineStatus {
  EngineCheck check;
  QString user;  // whose access was checked: the one to add to group docker
};

// One connect to the host engine's socket (TESSAL_VM_ENGINE_SOCKET or
// Docker's own) as this process's user, classified.
EngineStatus hostEngineStatus();

// The cause and its command; user names the account to add to group docker.
EngineAdvice engineAdvice(EngineAccess access, const QString& user);

// The login name of this process's user, or its uid in digits.
QString currentUserName();

}  // namespace tessal::app

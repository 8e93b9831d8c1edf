#pragma once
// The host's Docker Engine as this user may use it, and what the app tells
// the user when it may not: the cause in plain words and the one command
// that helps, to be run in a terminal.

#include <QString>

#include "common/engine_access.h"

namespace tessal::app {

struct EngineAdvice {
  QString cause;    // "" for an engine this user can use
  QString command;  // "" likewise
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

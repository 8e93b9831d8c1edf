#pragma once
// Default paths of the agent's files. Per-user files live in
// "$HOME/Library/Application Support/tessal" (the app computes the same
// folder); without a home folder (HOME unset or empty) fixed system paths
// are used. HOME is looked up on every call.

#include <string>

namespace tessal::config {

std::string DefaultPath();         // agent.yml, else "/etc/tessal/agent.yml"
std::string DefaultStateDB();      // agent.db, else "/var/lib/tessal/agent.db"
std::string DefaultSocket();       // agent-v2.sock, else "/run/tessal/agent-v2.sock"
std::string DefaultAuditLog();     // audit.log, else "/var/log/tessal/audit.log"
std::string DefaultComposeRoot();  // compose, else "/var/lib/tessal/compose"
std::string DefaultUserKeysDir();  // user-keys.d, else "/var/lib/tessal/user-keys.d"

}  // namespace tessal::config

/*
 * Builds each default path from HOME at call time. A set, non-empty HOME gives that file inside
 * the per-user folder, cleaned so that "." and ".." parts and trailing slashes disappear.
 * Otherwise the fixed system path is returned as given.
 */
#include "agent/internal/config/default_paths.h"

#include <cstdlib>
#include <string_view>

#include "common/cleanpath.h"

namespace tessal::config {

namespace {

// For HOME "/home/x/../ann" and "agent.yml" this returns "/home/ann/Library/Application
// Support/tessal/agent.yml".
std::string perUserOr(std::string_view file, std::string_view withoutHome) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(withoutHome);
  std::string path(home);
  path += "/Library/Application Support/tessal/";
  path += file;
  return cleanPath(path);
}

}  // namespace

std::string DefaultPath() { return perUserOr("agent.yml", "/etc/tessal/agent.yml"); }
std::string DefaultStateDB() { return perUserOr("agent.db", "/var/lib/tessal/agent.db"); }
std::string DefaultSocket() { return perUserOr("agent-v2.sock", "/run/tessal/agent-v2.sock"); }
std::string DefaultAuditLog() { return perUserOr("audit.log", "/var/log/tessal/audit.log"); }
std::string DefaultComposeRoot() { return perUserOr("compose", "/var/lib/tessal/compose"); }
std::string DefaultUserKeysDir() { return perUserOr("user-keys.d", "/var/lib/tessal/user-keys.d"); }

}  // namespace tessal::config

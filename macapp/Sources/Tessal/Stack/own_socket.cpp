/*
 * Uses lstat to check that a path is a socket owned by the process's real user id.
 */
#include "Stack/own_socket.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessal::app {

bool isOwnSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace tessal::app

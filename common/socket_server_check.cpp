/*
 * Reads the peer credentials of a connected Unix socket and accepts its server only when that
 * server's uid is this process's effective uid or root. Any other uid fails with
 * ErrForeignSocketServer attached and both uids named.
 */
#include "common/socket_server_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tessal {

Status checkSocketServer(int connectedFd, std::string_view path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connectedFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(osError("getsockopt SO_PEERCRED", path, errno));
  }
  const uid_t self = ::geteuid();
  if (cred.uid == self || cred.uid == 0) return {};
  return fail(Error(fmt::format("unix socket {} is served by uid {}, not by this user (uid {}) or root", path,
                                cred.uid, self),
                    Error(ErrForeignSocketServer)));
}

}  // namespace tessal

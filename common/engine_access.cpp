/*
 * Decides whether the container engine can be used. It tries to connect to the engine's Unix
 * socket and classifies the errno together with whether a dockerd binary was found. Each outcome
 * maps to a sentinel error and to a process exit status, and back again, so the result can be read
 * from an error or from a child's exit code.
 */
#include "common/engine_access.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tessal {

bool engineInstalled(std::span<const std::string_view> dirs) {
  for (std::string_view dir : dirs) {
    std::string path = std::string(dir) + "/dockerd";
    // access() with X_OK succeeds only when the file is executable for the process's real user and
    // group IDs.
    if (::access(path.c_str(), X_OK) == 0) return true;
  }
  return false;
}

EngineAccess classifyEngineConnect(int connectErrno, bool installed) {
  if (connectErrno == 0) return EngineAccess::usable;
  // A permission refusal is reported as such whether or not the engine is installed. Any other
  // failure, such as a missing socket or a refused connection, is split by whether the binary was
  // found.
  if (connectErrno == EACCES || connectErrno == EPERM) return EngineAccess::noPermission;
  return installed ? EngineAccess::notRunning : EngineAccess::notInstalled;
}

namespace {

int connectErrnoOf(std::string_view path) {
  sockaddr_un addr{};
  // sun_path needs room for a terminating NUL, which the zeroed addr supplies; a path that would
  // fill the field is reported as ENAMETOOLONG without a system call.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

EngineCheck checkEngine(std::string_view socketPath, bool installed) {
  const int err = connectErrnoOf(socketPath);
  EngineCheck check{classifyEngineConnect(err, installed), {}};
  // detail stays empty when the connect succeeded.
  if (err != 0) check.detail = osError("connect", socketPath, err).message();
  return check;
}

const Sentinel* engineAccessError(EngineAccess access) {
  switch (access) {
    case EngineAccess::usable: return nullptr;
    case EngineAccess::notInstalled: return &ErrEngineNotInstalled;
    case EngineAccess::notRunning: return &ErrEngineNotRunning;
    case EngineAccess::noPermission: return &ErrEngineNoPermission;
  }
  return nullptr;
}

std::optional<EngineAccess> engineAccessOf(const Error& error) {
  // engineAccessError gives a non-null sentinel for each of these three values, so the dereference
  // holds; usable has no sentinel and is never matched.
  for (EngineAccess access : {EngineAccess::notInstalled, EngineAccess::notRunning, EngineAccess::noPermission}) {
    if (is(error, *engineAccessError(access))) return access;
  }
  return std::nullopt;
}

int engineExitStatus(EngineAccess access) {
  switch (access) {
    // usable has no exit code of its own and gets the generic status 1.
    case EngineAccess::usable: return 1;
    case EngineAccess::notInstalled: return kExitEngineNotInstalled;
    case EngineAccess::notRunning: return kExitEngineNotRunning;
    case EngineAccess::noPermission: return kExitEngineNoPermission;
  }
  return 1;
}

std::optional<EngineAccess> engineAccessOfExitStatus(int status) {
  switch (status) {
    case kExitEngineNotInstalled: return EngineAccess::notInstalled;
    case kExitEngineNotRunning: return EngineAccess::notRunning;
    case kExitEngineNoPermission: return EngineAccess::noPermission;
    default: return std::nullopt;
  }
}

}  // namespace tessal

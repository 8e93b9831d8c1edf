/*
 * Picks the relay socket's path: runtime/tessal/docker.sock when the runtime folder is absolute
 * and that path fits kMaxSocketPathBytes, otherwise appFolder/run/docker.sock. ensureRelayFolder
 * checks the length, creates the parent folder with 0700, then uses lstat to require a directory
 * owned by the effective user with no group or other permission bits.
 */
#include "System/relay_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tessal::app {

namespace {

constexpr const char* kSocketName = "docker.sock";

bool fits(const std::filesystem::path& socket) { return socket.native().size() <= kMaxSocketPathBytes; }

}  // namespace

std::filesystem::path relaySocketPath(const Places& places) {
  // A relative runtime folder is never used.
  if (places.runtime().is_absolute()) {
    auto inRuntime = places.runtime() / "tessal" / kSocketName;
    if (fits(inRuntime)) return inRuntime;
  }
  // The fallback path is not length-checked here; ensureRelayFolder reports it if it is too long.
  return places.appFolder() / "run" / kSocketName;
}

std::string relayDockerHost(const Places& places) { return "unix://" + relaySocketPath(places).string(); }

Status ensureRelayFolder(const std::filesystem::path& socket) {
  if (!fits(socket)) {
    return fail(fmt::format("relay socket path too long ({} bytes, at most {}): {}", socket.native().size(),
                            kMaxSocketPathBytes, socket.string()));
  }
  const auto folder = socket.parent_path();
  // Only the last folder is created, so a missing parent fails with ENOENT. EEXIST is accepted
  // because the existing folder is checked below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", folder.string(), errno));
  // The folder as it is now, not where a link would lead.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(osError("lstat", folder.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("relay folder {}: not a folder", folder.string()));
  // A folder owned by another user is refused even when its mode is 0700.
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("relay folder {}: owned by uid {}", folder.string(), st.st_uid));
  }
  // The 077 mask covers group and other bits; for example, a folder at 0755 is refused and
  // reported as "0755".
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format("relay folder {}: mode {:04o} lets other users in", folder.string(), st.st_mode & 07777));
  }
  return {};
}

}  // namespace tessal::app

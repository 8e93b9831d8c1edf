/*
 * Chooses where the relay's unix socket lives and prepares its folder. The runtime folder is
 * preferred when it is absolute and the full path fits a unix address; otherwise the app folder is
 * used. ensureRelayFolder refuses a path that does not fit before making anything.
 */
#include "Stack/relay_socket.h"

#include <fmt/format.h>

#include "Core/private_folder.h"

namespace tessal::app {

namespace {

constexpr const char* kSocketName = "docker.sock";

// Compares raw bytes of the native path against 103, the limit that leaves room for the trailing
// NUL.
bool fits(const std::filesystem::path& socket) { return socket.native().size() <= kMaxSocketPathBytes; }

}  // namespace

std::filesystem::path relaySocketPath(const Places& places) {
  // A relative or empty runtime folder is skipped, so "run/user/1000" falls back to the app
  // folder.
  if (places.runtime().is_absolute()) {
    auto inRuntime = places.runtime() / "tessal" / kSocketName;
    if (fits(inRuntime)) return inRuntime;
  }
  return places.appFolder() / "run" / kSocketName;
}

std::string relayDockerHost(const Places& places) { return "unix://" + relaySocketPath(places).string(); }

Status ensureRelayFolder(const std::filesystem::path& socket) {
  // Checked before the folder is made, so a path that is too long leaves nothing behind on disk.
  if (!fits(socket)) {
    return fail(fmt::format("relay socket path too long ({} bytes, at most {}): {}", socket.native().size(),
                            kMaxSocketPathBytes, socket.string()));
  }
  return makePrivateFolder(socket.parent_path());
}

}  // namespace tessal::app

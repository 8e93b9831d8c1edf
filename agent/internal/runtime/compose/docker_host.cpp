#include "agent/internal/runtime/compose/docker_host.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/socket_server_check.h"
#include "common/unique_fd.h"

namespace tessal::compose {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

Status checkUnixServer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("dial unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a server whose backlog is full cannot hold the command up.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(osError("socket", path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return {};
    return fail(fmt::format("dial unix {}: connect: {}", path, errnoText(errno)));
  }
  return checkSocketServer(fd.get(), path);
}

}  // namespace

Result<std::string> checkedDockerHost(std::string_view configured) {
  std::string host(configured);
  if (host.empty()) {
    const char* inherited = std::getenv("DOCKER_HOST");
    host = inherited != nullptr && *inherited != '\0' ? inherited : std::string(kDefaultDockerHost);
  }
  if (host.starts_with(kUnixScheme)) {
    if (auto ok = checkUnixServer(host.substr(kUnixScheme.size())); !ok) return fail(std::move(ok.error()));
  }
  return host;
}

}  // namespace tessal::compose

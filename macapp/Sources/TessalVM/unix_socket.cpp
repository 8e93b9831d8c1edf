#include "macapp/Sources/TessalVM/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tessal::vm {

sockaddr_un unixAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

Result<UniqueFd> dialUnix(std::string_view path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail(fmt::format("dial unix {}: connect: {}", path, errnoText(ENAMETOOLONG)));
  }
  sockaddr_un addr = unixAddress(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(fmt::format("dial unix {}: socket: {}", path, errnoText(errno)));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fmt::format("dial unix {}: connect: {}", path, errnoText(errno)));
  return fd;
}

}  // namespace tessal::vm

#include "macapp/Sources/HelperKit/unix_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tessal::helperkit {

std::optional<sockaddr_un> makeAddr(std::string_view path) {
  if (path.size() > kMaxSocketPathBytes || path.find('\0') != std::string_view::npos) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::optional<std::string> readMessage(int fd, size_t maxBytes) {
  std::string gathered;
  while (gathered.size() < maxBytes) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') return gathered;
    gathered += c;
  }
  if (gathered.empty()) return std::nullopt;
  return gathered;
}

std::optional<PeerInfo> peerInfo(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerInfo{static_cast<int32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

bool writeAll(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessal::helperkit

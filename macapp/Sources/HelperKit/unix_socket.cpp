/*
 * Low-level pieces of the transport: building a unix address, reading one newline-ended message,
 * reading peer credentials and writing a whole buffer. With a deadline, readMessage polls through
 * readableBefore whenever a non-blocking recv finds no byte. Failures come back as nullopt or
 * false, with the cause left in errno.
 */
#include "macapp/Sources/HelperKit/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tessal::helperkit {

std::optional<sockaddr_un> makeAddr(std::string_view path) {
  // A 103-byte path still ends in NUL, because the value-initialised structure is zero past the
  // copied bytes.
  if (path.size() > kMaxSocketPathBytes || path.find('\0') != std::string_view::npos) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

namespace {

// Waits until fd has something to read or the deadline passes (errno EAGAIN).
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Rounding up keeps 0.4 ms left from becoming 0, which would report the deadline as passed too
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = EAGAIN;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is capped at 60 s so the int cast cannot overflow; the loop recomputes what is
    // left.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    // A poll that timed out (0) or was interrupted goes round again and recomputes the remaining
    // time.
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> readMessage(int fd, size_t maxBytes,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::string gathered;
  while (true) {
    char c = 0;
    // With a deadline, wait in poll() only when no byte is there already.
    ssize_t n = deadline ? ::recv(fd, &c, 1, MSG_DONTWAIT) : ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!readableBefore(fd, *deadline)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // EPROTO only for a partial line; a stream that ends before any byte leaves errno alone, so
      // callers can tell a clean close.
      if (!gathered.empty()) errno = EPROTO;
      return std::nullopt;
    }
    if (c == '\n') return gathered;
    // The check comes before appending: with maxBytes 3, "abc\n" is accepted, but a fourth byte
    // other than a newline fails.
    if (gathered.size() == maxBytes) {
      errno = EMSGSIZE;
      return std::nullopt;
    }
    gathered += c;
  }
}

std::optional<PeerInfo> peerInfo(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Credentials are rejected unless the kernel filled the whole ucred.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerInfo{static_cast<int32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

bool writeAll(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    // The first send to a non-socket fails with ENOTSOCK; the rest of the buffer goes through
    // write().
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessal::helperkit

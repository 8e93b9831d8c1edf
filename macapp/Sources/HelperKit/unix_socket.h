#pragma once
// Building blocks of the helper's unix-socket transport: one newline-ended
// message in each direction per connection.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::helperkit {

// A message holds at most this many bytes before its newline; the newline
// is never part of the delivered bytes.
inline constexpr size_t kMaxMessageBytes = 1048576;

// Longest socket path accepted, on every platform alike (the BSD address
// holds 104 bytes with the NUL).
inline constexpr size_t kMaxSocketPathBytes = 103;

// Credentials of the process at the other end of an accepted connection.
struct PeerInfo {
  int32_t pid = -1;
  uint32_t uid = 4294967295u;
};

// A unix address holding path and a NUL; nullopt when the path is longer
// than kMaxSocketPathBytes or holds a NUL. Bind and connect take the whole
// structure's size.
std::optional<sockaddr_un> makeAddr(std::string_view path);

// One newline-ended message, read a byte at a time so nothing after the
// newline is consumed; an empty line gives "". Only a message that reached
// its newline counts: bytes cut off by end of stream (errno EPROTO), by
// maxBytes (EMSGSIZE), by an error or by the deadline (EAGAIN) give nullopt,
// so a truncated line can never pass for a whole one. End of stream before
// any byte gives nullopt and leaves errno as it was.
std::optional<std::string> readMessage(
    int fd, size_t maxBytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The peer's pid and uid (SO_PEERCRED); nullopt when they cannot be read.
std::optional<PeerInfo> peerInfo(int fd);

// Writes every byte, repeating on EINTR and short writes. Sockets are
// written with MSG_NOSIGNAL, so a closed peer gives false, never SIGPIPE;
// other descriptors (pipes) rely on ignoreSigpipe().
bool writeAll(int fd, std::string_view bytes);

// Ignores SIGPIPE for the whole process: every program of the helper family
// calls it first, since Linux has no per-socket no-SIGPIPE option.
void ignoreSigpipe();

}  // namespace tessal::helperkit

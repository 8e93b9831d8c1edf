#pragma once
// The client side of the helper's transport: one connection per request.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "macapp/Sources/HelperKit/socket_error.h"

namespace tessal::helperkit::UnixSocketClient {

// Connects to path, writes request and a newline, and returns the reply
// line without its newline (a reply cut off by end of stream or at 1 MiB
// comes back as it is). Each read and write waits at most `timeout`; a
// server that sends nothing in time gives "read" with EAGAIN (11). A server
// that closes without a byte gives "read" with ECONNRESET.
[[nodiscard]] std::expected<std::string, SocketError> send(std::string_view path, std::string_view request,
                                                           std::chrono::seconds timeout);

}  // namespace tessal::helperkit::UnixSocketClient

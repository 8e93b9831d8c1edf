#pragma once
// One HTTP/1.0 request without a body over a fresh unix-socket connection,
// the answer read until the peer closes. Shared by the Docker and agent
// clients, whose differences are the options and what they make of a
// missing status. Blocking: run it off the main thread.
//
// The request is "<method> <path> HTTP/1.0", "Host: localhost",
// ["Content-Length: 0",] "Connection: close" and a blank line. The answer is
// split at its first CR LF CR LF; no Content-Length or transfer encoding is
// interpreted (an HTTP/1.0 peer sends a plain body and closes).
//
// Bounded, so a peer cannot hold the caller or its memory: the answer is at
// most kUnixHttpAnswerCap bytes, and the whole exchange ends at its deadline
// however slowly the bytes keep coming.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::app {

// The largest answer taken, header included. The largest the app reads is
// the engine's "/system/df", a few MiB on a busy engine with thousands of
// images, containers and build-cache records.
inline constexpr size_t kUnixHttpAnswerCap = size_t{16} << 20;

struct UnixHttpOptions {
  // Send and receive time-out of the socket; a read that times out ends the
  // answer with what arrived.
  std::chrono::seconds timeout;
  // From connecting to the last byte; when it passes, the answer ends with
  // what arrived, as on a time-out.
  std::chrono::milliseconds deadline;
  bool contentLengthZero = false;
};

struct UnixHttpAnswer {
  // The second token of the first header line as a decimal integer; none
  // when the header is not UTF-8 or its first line carries no such token.
  std::optional<int> status;
  std::string body;
};

enum class UnixHttpFailure {
  // No socket, a path over 103 bytes (refused before connecting), no
  // connection, or the request not written in full.
  unreachable,
  // The answer holds no CR LF CR LF (an empty answer included).
  noHeaderEnd,
  // The answer went on past kUnixHttpAnswerCap bytes; nothing of it is kept.
  tooLarge,
};

[[nodiscard]] std::expected<UnixHttpAnswer, UnixHttpFailure> unixHttpExchange(const std::string& socketPath,
                                                                              std::string_view method,
                                                                              std::string_view path,
                                                                              const UnixHttpOptions& options);

// The status of a header as described for UnixHttpAnswer::status.
std::optional<int> statusOfHeader(std::string_view header);

}  // namespace tessal::app

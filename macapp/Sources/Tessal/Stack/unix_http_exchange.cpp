/*
 * Performs one blocking HTTP/1.0 request over a unix stream socket and splits the reply.
 * unixHttpExchange connects and sends the text built by requestText. It then gathers everything
 * through readToEnd, bounded both by a per-read idle time and by an overall deadline. Finally it
 * cuts at the first CR LF CR LF and passes the header to statusOfHeader. Failures before any reply
 * map to unreachable, and passing the cap maps to tooLarge.
 */
#include "Stack/unix_http_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/strconv.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "macapp/Sources/HelperKit/socket_timeouts.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCRLF = "\r\n";
// A 40000-byte answer takes three reads of this size.
constexpr size_t kReadChunk = 16384;

std::string requestText(std::string_view method, std::string_view path, bool contentLengthZero) {
  std::string text;
  text.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
  text.append("Host: localhost\r\n");
  if (contentLengthZero) text.append("Content-Length: 0\r\n");
  text.append("Connection: close\r\n\r\n");
  return text;
}

// Everything the peer sends until it closes; an error, a time-out or the
// deadline ends the answer with what arrived. None past the cap.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds idle, Clock::time_point deadline) {
  std::string answer;
  char chunk[kReadChunk];
  while (true) {
    // Rounding up turns 0.4 ms left into 1 ms rather than 0, so the deadline is not declared
    // passed early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return answer;
    pollfd ready{fd, POLLIN, 0};
    // Waits the smaller of idle and what is left, so a peer trickling bytes cannot push past the
    // deadline; for example, idle 5 s with 2.5 s left waits 2500 ms.
    int polled = ::poll(&ready, 1, static_cast<int>(std::min(left, idle).count()));
    // An interrupted poll retries with the time recomputed.
    if (polled < 0 && errno == EINTR) continue;
    // 0 is a time-out and a negative value another error; both keep what arrived.
    if (polled <= 0) return answer;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the peer closing, the normal end of an answer.
    if (n <= 0) return answer;
    // Checked before appending, so exactly kUnixHttpAnswerCap bytes is accepted and one more
    // fails; nothing partial is returned then.
    if (answer.size() + static_cast<size_t>(n) > kUnixHttpAnswerCap) return std::nullopt;
    answer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<int> statusOfHeader(std::string_view header) {
  if (!utf8::valid(header)) return std::nullopt;
  // The first line that is not empty.
  std::string_view line;
  // Leading empty lines are skipped: "\r\nHTTP/1.0 500\r\nA: b" yields the line "HTTP/1.0 500".
  while (line.empty() && !header.empty()) {
    size_t end = header.find(kCRLF);
    line = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + kCRLF.size());
  }
  // Its second token, runs of spaces counting as one separator.
  int index = 0;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    std::string_view token = line.substr(0, end);
    // The whole token must parse: "200x" gives none, while "+204" gives 204.
    if (++index == 2) return strconv::parseDecimal<int>(token, strconv::Sign::plusOrMinus);
    line.remove_prefix(token.size());
  }
  return std::nullopt;
}

std::expected<UnixHttpAnswer, UnixHttpFailure> unixHttpExchange(const std::string& socketPath,
                                                                std::string_view method, std::string_view path,
                                                                const UnixHttpOptions& options) {
  const auto deadline = Clock::now() + options.deadline;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started meanwhile.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(UnixHttpFailure::unreachable);
  // Linux has no per-socket no-SIGPIPE option: the writes below pass
  // MSG_NOSIGNAL instead.
  helperkit::setSocketTimeouts(fd.get(), options.timeout);
  auto addr = helperkit::makeAddr(socketPath);
  // makeAddr refuses a path too long for the address, before any connect.
  if (!addr) return std::unexpected(UnixHttpFailure::unreachable);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(UnixHttpFailure::unreachable);
  }
  if (!helperkit::writeAll(fd.get(), requestText(method, path, options.contentLengthZero))) {
    return std::unexpected(UnixHttpFailure::unreachable);
  }
  auto read = readToEnd(fd.get(), options.timeout, deadline);
  // readToEnd gives none only when the cap is passed.
  if (!read) return std::unexpected(UnixHttpFailure::tooLarge);
  const std::string& answer = *read;
  size_t headerEnd = answer.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return std::unexpected(UnixHttpFailure::noHeaderEnd);
  UnixHttpAnswer out;
  out.status = statusOfHeader(std::string_view(answer).substr(0, headerEnd));
  // The 4 skips the separator itself; later blank lines stay in the body.
  out.body = answer.substr(headerEnd + 4);
  return out;
}

}  // namespace tessal::app

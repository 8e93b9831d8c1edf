#pragma once
// One websocket connection to the cloud backend, plain (ws://) or over TLS
// (wss://, peer verified against OpenSSL's default trust paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR).
//
// Every operation runs on the connection's own I/O thread and the calling
// thread waits for it with a bound. One read and one write may be in flight
// at the same time (from different threads); callers serialise their writes.
// close() may be called from any thread: it closes the network connection
// (no websocket close frame), which makes pending and later operations fail.
// Destroy the connection only when no thread uses it any more.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/api/proxy.h"
#include "common/error.h"

namespace tessal::api {

struct DialOptions {
  // Bound on TCP connect, TLS handshake and HTTP upgrade together.
  std::chrono::milliseconds handshakeTimeout{15000};
  // Larger inbound messages fail the read ("websocket: read limit exceeded").
  size_t maxMessageBytes = 64u << 20;
  // Extra request headers of the upgrade.
  std::vector<std::pair<std::string, std::string>> headers;
  // Proxies to go through (an HTTP CONNECT tunnel); empty: direct.
  ProxySettings proxy;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Dials a ws:// or wss:// URL. A stop abandons the dial. When the server
  // answered the upgrade with another status the error reads
  // "401 Unauthorized: websocket: bad handshake", and that status is put in
  // *declinedStatus when given (it is left alone on any other outcome).
  [[nodiscard]] static Result<std::shared_ptr<WsConnection>> dial(std::string_view url, const DialOptions& options,
                                                                  std::stop_token stop, int* declinedStatus = nullptr);

  // The next whole message (text or binary). After the timeout the
  // connection is closed and the error reads "i/o timeout".
  [[nodiscard]] virtual Result<std::string> readText(std::chrono::milliseconds timeout) = 0;
  // Sends one text message. After the timeout the connection is closed.
  [[nodiscard]] virtual Status writeText(std::string text, std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

}  // namespace tessal::api

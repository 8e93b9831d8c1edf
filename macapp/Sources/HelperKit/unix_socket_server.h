#pragma once
// The helper's socket server: one connection at a time, one request line in
// and one reply line out per connection, on the thread that calls run().

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "macapp/Sources/HelperKit/socket_error.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::helperkit {

class UnixSocketServer {
 public:
  // Gets the request bytes (without the newline) and the peer's credentials
  // when they could be read; returns the reply bytes.
  using Handler = std::function<std::string(const std::string& request, const std::optional<PeerInfo>& peer)>;

  // requestTimeout bounds the reading of the whole request and each write
  // on an accepted connection, so a client that connects and sends nothing
  // (or a byte now and then) cannot hold up the others.
  explicit UnixSocketServer(std::string path, std::chrono::seconds requestTimeout = std::chrono::seconds(5));
  ~UnixSocketServer();  // closes the listening socket; the socket file stays
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Replaces any file at the path with the socket, sets its mode and serves
  // until stop is requested (then returns success). Set-up failures come
  // back as "socket", "addr" (EINVAL for a path over 103 bytes), "bind" or
  // "listen"; an accept failure that retrying cannot cure as "accept".
  // Transient accept failures (an aborted connection, no descriptors or
  // memory left for a moment) are retried.
  [[nodiscard]] std::expected<void, SocketError> run(mode_t socketMode, const Handler& handle,
                                                     std::stop_token stop = {});

  const std::string& path() const { return path_; }

 private:
  void serve(int conn, const Handler& handle);

  std::string path_;
  std::chrono::seconds requestTimeout_;
  int listenFD_ = -1;
};

}  // namespace tessal::helperkit

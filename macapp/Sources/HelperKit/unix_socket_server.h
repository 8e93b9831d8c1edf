#pragma once
// The helper's socket server: one request line in and one reply line out per
// connection. The thread that calls run() accepts and admits connections; a
// fixed set of workers reads, handles and answers them, so one slow client
// holds up only its own worker.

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

struct QueuedConnection;

class UnixSocketServer {
 public:
  // Gets the request bytes (without the newline) and the peer's credentials
  // when they could be read; returns the reply bytes. Called from several
  // workers at once.
  using Handler = std::function<std::string(const std::string& request, const std::optional<PeerInfo>& peer)>;
  // Decides from the peer's credentials alone whether a connection is
  // served. Called on the accepting thread right after accept, before a byte
  // is read; a refused connection is closed at once.
  using Admit = std::function<bool(const std::optional<PeerInfo>& peer)>;

  // Workers that serve admitted connections, and how many admitted
  // connections may wait for one; beyond that a connection is closed at once.
  static constexpr int kWorkers = 8;
  static constexpr size_t kWaitingConnections = 32;

  // requestTimeout bounds the reading of the whole request, counted from the
  // accept, and each write on an accepted connection: a client that connects
  // and sends nothing (or a byte now and then) gives up its worker then.
  explicit UnixSocketServer(std::string path, std::chrono::seconds requestTimeout = std::chrono::seconds(5));
  ~UnixSocketServer();  // closes the listening socket; the socket file stays
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;

  // Replaces any file at the path with the socket, sets its mode and serves
  // until stop is requested (then returns success, after the workers have
  // finished the connections they hold). Without admit every peer is served.
  // Set-up failures come back as "socket", "addr" (EINVAL for a path over
  // 103 bytes), "bind", "listen" or "thread"; an accept failure that retrying
  // cannot cure as "accept". Transient accept failures (an aborted
  // connection, no descriptors or memory left for a moment) are retried.
  [[nodiscard]] std::expected<void, SocketError> run(mode_t socketMode, const Handler& handle,
                                                     std::stop_token stop = {}, const Admit& admit = {});

  const std::string& path() const { return path_; }

 private:
  [[nodiscard]] std::expected<void, SocketError> listen(mode_t socketMode);
  void serve(const QueuedConnection& connection, const Handler& handle) const;

  std::string path_;
  std::chrono::seconds requestTimeout_;
  int listenFD_ = -1;
};

}  // namespace tessal::helperkit

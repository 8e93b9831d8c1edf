#pragma once
// One accepted local API connection, served on a thread of its own: HTTP/1.1
// requests one after another (keep-alive), each read with a fresh parser.
//
// Limits: request headers must arrive within 5 s of the start of a request
// and fit in kHeaderLimit bytes; a handler reads at most its route's body
// limit. A connection that makes no progress for kIdleTimeout while waiting
// for the next request, reading a body or writing a reply is closed, so an
// idle client does not hold one of the server's few connection slots.
//
// Blocking-style code over asynchronous operations on the connection's own
// io_context, so another thread can cancel them (beginClose, forceClose).

#include <chrono>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "agent/internal/ipc/router.h"
#include "agent/internal/ipc/peer.h"
#include "common/error.h"

namespace tessal::ipc {

inline constexpr size_t kHeaderLimit = 64 * 1024;
inline constexpr std::chrono::seconds kHeaderTimeout{5};
inline constexpr std::chrono::seconds kIdleTimeout{5};

class Connection {
 public:
  // Takes ownership of the connected socket `fd`. `router` and `self` must
  // outlive the connection.
  Connection(int fd, const Router& router, const SelfFacts& self);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the peer is done, an error, or a close; then closes the
  // socket. Call once, on the connection's thread.
  void run();

  // Thread-safe. An idle connection closes at once, one in the middle of a
  // request after its reply (which says "Connection: close").
  void beginClose();
  // Thread-safe. Cancels whatever is in progress.
  void forceClose();

  // Gives up the socket without closing it, for a connection that will not
  // run; -1 when there is none.
  int releaseSocket();

 private:
  using Stream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;
  enum class State { Busy, Idle };

  template <class Initiate>
  boost::beast::error_code runOp(Initiate&& initiate);
  // runOp bounded by `limit`; an operation still pending then is cancelled
  // and gives boost::beast::error::timeout.
  template <class Initiate>
  boost::beast::error_code runOpFor(std::chrono::steady_clock::duration limit, Initiate&& initiate);
  // Writes a whole message, each piece within kIdleTimeout.
  template <class Message>
  boost::beast::error_code write(Message& message);

  bool enterIdle();
  bool enterBusy();
  bool closing();
  // Half-closes, then reads what the peer still sends for a moment, so that
  // unread request bytes do not reset the connection before the peer has
  // read our reply.
  void lingeringClose();

  boost::asio::io_context ioc_;
  Stream stream_;
  const Router& router_;
  const SelfFacts& self_;

  std::mutex mu_;
  State state_ = State::Busy;
  bool closing_ = false;
  bool forced_ = false;
};

}  // namespace tessal::ipc

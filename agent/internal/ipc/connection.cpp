/*
 * Serves HTTP/1.1 on one accepted Unix socket with Beast, blocking on a private io_context. Each
 * async operation is started and the context is then run until its handler fires (runOp) or a time
 * limit passes (runOpFor). run loops over requests: it waits while idle, reads the header under a
 * deadline, builds a Request whose body is read only on demand, lets the router answer, writes the
 * reply, then either keeps the connection alive or closes it with a lingering drain. beginClose
 * and forceClose can come from other threads; they set flags under mu_ and post cancellations that
 * wake the blocked loop.
 */
#include "agent/internal/ipc/connection.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/internal/ipc/reply.h"

namespace tessal::ipc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kBodyChunk = 16 * 1024;
// Caps for the lingering close: at most 1 second and 256 KiB of leftover input are read and
// discarded.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 256 * 1024;

bool expectsContinue(const http::request_parser<http::buffer_body>& parser) {
  return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

}  // namespace

Connection::Connection(int fd, const Router& router, const SelfFacts& self)
    : stream_(ioc_), router_(router), self_(self) {
  beast::error_code ec;
  stream_.socket().assign(asio::local::stream_protocol(), fd, ec);
  // The socket then stays closed, so run returns at once and releaseSocket gives -1.
  if (ec) ::close(fd);
}

template <class Initiate>
beast::error_code Connection::runOp(Initiate&& initiate) {
  // Returned as is if the handler never runs.
  beast::error_code result = asio::error::operation_aborted;
  initiate([&result](beast::error_code ec, auto&&...) { result = ec; });
  // run leaves the context stopped once it runs out of work, so without restart every run after
  // the first would return at once.
  ioc_.restart();
  ioc_.run();
  return result;
}

template <class Initiate>
beast::error_code Connection::runOpFor(std::chrono::steady_clock::duration limit, Initiate&& initiate) {
  beast::error_code result = asio::error::operation_aborted;
  bool done = false;
  initiate([&result, &done](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc_.restart();
  ioc_.run_for(limit);
  // On expiry the pending operation is cancelled and run drains it, so its handler, which refers
  // to locals here, has finished before the timeout is returned.
  if (done) return result;
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
  ioc_.run();
  return beast::error::timeout;
}

template <class Message>
beast::error_code Connection::write(Message& message) {
  http::serializer<false, typename Message::body_type, typename Message::fields_type> serializer(message);
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    // Each partial write gets a fresh deadline, so a peer that reads slowly but steadily is
    // served, while one that stops reading is cut off.
    stream_.expires_after(kIdleTimeout);
    ec = runOp([&](auto handler) { http::async_write_some(stream_, serializer, handler); });
  }
  stream_.expires_never();
  return ec;
}

bool Connection::enterIdle() {
  std::lock_guard lock(mu_);
  // Once closing has begun the loop cannot switch state, so it stops at the next boundary between
  // requests.
  if (closing_) return false;
  state_ = State::Idle;
  return true;
}

bool Connection::enterBusy() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  state_ = State::Busy;
  return true;
}

bool Connection::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void Connection::beginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  // Only an idle connection is woken at once; a busy one finishes its current request, and then
  // enterIdle fails.
  if (state_ == State::Idle) asio::post(ioc_, [this] { stream_.cancel(); });
}

void Connection::forceClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  forced_ = true;
  // The posted work runs on the connection's own thread inside ioc_.run, and it interrupts
  // whatever operation is pending.
  asio::post(ioc_, [this] {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.cancel();
  });
}

int Connection::releaseSocket() {
  beast::error_code ec;
  if (!stream_.socket().is_open()) return -1;
  int fd = stream_.socket().release(ec);
  return ec ? -1 : fd;
}

void Connection::run() {
  if (!stream_.socket().is_open()) return;
  // Decided once from the peer's credentials and shared by every request on this connection.
  const Status adminAccess = admitAdmin(self_, readPeerFacts(stream_.socket().native_handle()));

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Between requests an idle connection waits up to kIdleTimeout; the
    // header deadline starts with the request's first byte.
    if (!first && buffer.size() == 0) {
      if (!enterIdle()) break;
      auto ec = runOpFor(kIdleTimeout, [&](auto handler) {
        stream_.socket().async_wait(asio::socket_base::wait_read,
                                    [handler](beast::error_code e) mutable { handler(e); });
      });
      if (ec) break;
    }
    if (!enterBusy()) break;

    http::request_parser<http::empty_body> header;
    header.header_limit(kHeaderLimit);
    // No parser-wide body limit: a handler reads at most its route's limit
    // and the rest of a longer body is never read.
    header.body_limit(boost::none);
    stream_.expires_after(kHeaderTimeout);
    auto ec = runOp([&](auto handler) { http::async_read_header(stream_, buffer, header, handler); });
    stream_.expires_never();
    if (ec) {
      // Answer malformed requests; a peer that went away or was too slow
      // gets nothing.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        Response bad = ec == http::error::header_limit ? writePlain(431, "431 Request Header Fields Too Large")
                                                       : writePlain(400, "400 Bad Request");
        // The request's version is unknown when its header failed to parse, so HTTP/1.1 is used.
        http::response<http::string_body> res{static_cast<http::status>(bad.status), 11};
        res.set(http::field::content_type, bad.contentType);
        res.set(http::field::connection, "close");
        res.body() = bad.body;
        res.prepare_payload();
        write(res);
      }
      break;
    }

    // The header parser's state moves into a buffer_body parser, so the body is read from where
    // the header ended.
    http::request_parser<http::buffer_body> parser(std::move(header));
    const auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) req.headers.emplace_back(field.name_string(), field.value());
    req.adminAccess = adminAccess;

    bool continueSent = false;
    // Captures locals by reference; it is valid only while router_.serve runs.
    req.readBody = [&](size_t limit) -> Result<std::string> {
      std::string out;
      // 100 Continue is sent at most once, and only when a handler actually asks for body bytes.
      if (!parser.is_done() && limit > 0 && !continueSent && expectsContinue(parser)) {
        continueSent = true;
        http::response<http::empty_body> interim{http::status::continue_, 11};
        if (auto wec = write(interim)) return fail(wec.message());
      }
      char chunk[kBodyChunk];
      while (!parser.is_done() && out.size() < limit) {
        size_t want = std::min(sizeof chunk, limit - out.size());
        parser.get().body().data = chunk;
        parser.get().body().size = want;
        // After each read, body().size holds the unused part of the chunk, so want - size bytes
        // were filled.
        parser.get().body().more = true;
        // A client that stops sending the body it announced is idle too.
        stream_.expires_after(kIdleTimeout);
        auto rec = runOp([&](auto handler) { http::async_read(stream_, buffer, parser, handler); });
        stream_.expires_never();
        out.append(chunk, want - parser.get().body().size);
        // need_buffer only means the chunk is full, so the loop goes on until the limit is reached
        // or the message is done.
        if (rec == http::error::need_buffer) continue;
        if (rec == http::error::partial_message || rec == http::error::end_of_stream || rec == asio::error::eof) {
          return fail("unexpected EOF");
        }
        if (rec) return fail(rec.message());
      }
      return out;
    };

    Response reply = router_.serve(req);

    // A body left unread cannot be skipped safely: end the connection.
    const bool keepAlive = parser.get().keep_alive() && parser.is_done() && !closing();
    http::response<http::string_body> res{static_cast<http::status>(reply.status), parser.get().version()};
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = std::move(reply.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    // prepare_payload has already set Content-Length for the full body, so a HEAD reply keeps that
    // length but sends no body.
    if (parser.get().method() == http::verb::head) res.body().clear();
    if (auto wec = write(res)) break;
    if (!keepAlive) {
      // Closing this way gives the peer time to read the reply while whatever it still sends is
      // read and discarded.
      lingeringClose();
      break;
    }
  }
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Connection::lingeringClose() {
  {
    std::lock_guard lock(mu_);
    // Skipped after forceClose, whose shutdown already ended both directions.
    if (forced_) return;
  }
  beast::error_code ec;
  // Shutting down only the sending side ends the reply for the peer while reading stays possible.
  stream_.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return;
  // A single deadline covers the whole drain, not each read.
  stream_.expires_after(kLingerTime);
  char sink[4096];
  for (size_t drained = 0; drained < kLingerBytes;) {
    size_t n = 0;
    ec = runOp([&](auto handler) {
      stream_.async_read_some(asio::buffer(sink), [&n, handler](beast::error_code e, size_t got) mutable {
        n = got;
        handler(e);
      });
    });
    // Any error ends the drain, including end of input from the peer and expiry of the deadline.
    if (ec) break;
    drained += n;
  }
  stream_.expires_never();
}

}  // namespace tessal::ipc

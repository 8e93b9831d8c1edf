/*
 * Opens websocket connections, plain or over TLS and optionally through an HTTP CONNECT proxy, and
 * offers callers blocking read, write and close on top of Boost.Beast. Each connection owns an
 * io_context that runs on its own thread. Blocking calls post work there and wait on a shared
 * Completion that the I/O handler fills in. A wait that runs out closes the socket, waits a short
 * grace for the aborted handler and reports a timeout, after which the connection stays closed.
 * WsConnection::dial checks the scheme, rewrites the URL as http(s) and picks the stream type.
 */
#include "agent/internal/api/ws_connection.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>

#include "common/httpclient.h"

namespace tessal::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// How long a caller waits, after closing the socket, for an abandoned
// operation to report back.
constexpr auto kAbortGrace = std::chrono::seconds(2);

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The outcome of one operation, handed from the I/O thread to the waiting one.
class Completion {
 public:
  // Records the result and wakes every waiter. The waiter reads the result later through error()
  // and text(), so both go under the same mutex.
  void finish(beast::error_code ec, std::string text = {}) {
    std::lock_guard lock(mu_);
    ec_ = ec;
    text_ = std::move(text);
    done_ = true;
    cv_.notify_all();
  }
  // False when the time ran out or stop was requested first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    // The stop_token overload of condition_variable_any also wakes on stop. The returned predicate
    // value is false on timeout or stop and true once finish has run; a default stop_token never
    // stops.
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, stop, deadline, [&] { return done_; });
  }
  bool waitFor(std::chrono::steady_clock::duration d) { return waitUntil(std::chrono::steady_clock::now() + d); }
  beast::error_code error() {
    std::lock_guard lock(mu_);
    return ec_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  beast::error_code ec_;
  std::string text_;
};

// Lower-cases only the first letter of a library message, matching the style of the other error
// texts.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Texts close to what a Go peer would log for the same failure.
template <class Stream>
std::string errorText(const beast::error_code& ec, const Stream& ws) {
  // Beast's own timeout and the socket's timeout map to the same text.
  if (ec == beast::error::timeout || ec == net::error::timed_out) return "i/o timeout";
  // A socket that was aborted or already closed, as close() leaves it, reads as a closed
  // connection.
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
  // The peer's close frame is reported with its code and, when one was sent, its reason, giving
  // for example "websocket: close 1000" for a close with no reason.
  if (ec == websocket::error::closed) {
    const auto& reason = ws.reason();
    std::string text(reason.reason.c_str());
    return fmt::format("websocket: close {}{}", static_cast<int>(reason.code), text.empty() ? "" : ": " + text);
  }
  // A connection dropped without a close frame, including a TLS stream cut short, reads as
  // abnormal closure 1006.
  if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated) {
    return "websocket: close 1006 (abnormal closure): unexpected EOF";
  }
  return lowerFirst(ec.message());
}

// There is one instantiation per stream type, and kTls removes the TLS-only steps at compile time
// for PlainStream.
template <class Stream>
class Connection final : public WsConnection {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // The I/O thread starts last, after the stream and resolver are bound to ioc_. The work guard
  // keeps run() from returning while no operation is queued.
  Connection() : tls_(ssl::context::tls_client), ws_(makeStream()), resolver_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Dropping the guard and stopping the context makes run() return, so the join can finish.
  // Handlers still pending are abandoned, and ioc_, declared first, is destroyed after the stream
  // and resolver built on it.
  ~Connection() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // The status of an upgrade the server declined; 0 when none was.
  int declinedStatus() const { return declinedStatus_; }

  // Runs on the caller's thread. It configures TLS and the stream and picks the proxy, then spawns
  // handshake on the I/O thread and blocks until the handshake finishes, the handshake timeout
  // passes or stop is requested.
  Status dial(const httpclient::Url& u, const DialOptions& options, std::stop_token stop) {
    const std::string& host = u.host;
    const std::string& port = u.port;
    if constexpr (kTls) {
      // TLS 1.2 is the lowest version left enabled, and the peer is verified against the default
      // trust paths and the host name.
      tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      beast::error_code ec;
      tls_.set_default_verify_paths(ec);
      if (ec) return fail(fmt::format("load trusted certificates: {}", lowerFirst(ec.message())));
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
      // Server name indication carries names only, never addresses.
      beast::error_code addrEc;
      // When make_address succeeds, host is an IP literal and no server name is set. A failure to
      // set a name ends the dial.
      net::ip::make_address(host, addrEc);
      if (addrEc && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str())) {
        return fail(fmt::format("set server name {}", quote(host)));
      }
    }
    // Messages over the limit fail reads with message_too_big, which is reported as read limit
    // exceeded. Turning auto-fragmenting off sends each write as a single frame.
    ws_.read_message_max(options.maxMessageBytes);
    ws_.auto_fragment(false);
    // The headers are copied into the decorator so they stay valid after options is gone; the
    // decorator sets them on the upgrade request.
    auto headers = options.headers;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));

    // Proxy errors surface before any I/O starts.
    auto proxy = proxyFor(options.proxy, kTls, host, port);
    if (!proxy) return fail(proxy.error());

    // The Completion is shared with the spawned coroutine, so it survives if this wait gives up
    // first.
    auto done = std::make_shared<Completion>();
    net::co_spawn(ioc_, handshake(host, port, u.authority, u.target, *proxy),
                  [done](std::exception_ptr e, std::string failure) {
                    // An exception thrown out of the coroutine becomes "dial aborted".
                    // net::error::fault only marks the failure; the text is what callers see.
                    if (e) failure = "dial aborted";
                    done->finish(failure.empty() ? beast::error_code() : net::error::fault, failure);
                  });
    // On timeout or stop the socket is closed, which aborts the pending step, and the grace wait
    // lets the coroutine finish before its result is discarded. A stop reports "context canceled";
    // otherwise the error is "i/o timeout".
    if (!done->waitUntil(std::chrono::steady_clock::now() + options.handshakeTimeout, stop)) {
      close();
      done->waitFor(kAbortGrace);
      return fail(stop.stop_requested() ? "context canceled" : "i/o timeout");
    }
    if (done->error()) return fail(done->text());
    return {};
  }

  // Reads one whole message as text. readBuffer_ is cleared and read on the I/O thread, so only
  // that thread touches the stream and the buffer.
  Result<std::string> readText(std::chrono::milliseconds timeout) override {
    if (closed_) return fail("use of closed network connection");
    auto done = std::make_shared<Completion>();
    net::post(ioc_, [this, done] {
      readBuffer_.clear();
      ws_.async_read(readBuffer_, [this, done](beast::error_code ec, size_t) {
        done->finish(ec, ec ? errorText(ec, ws_) : beast::buffers_to_string(readBuffer_.data()));
      });
    });
    // A timed-out read closes the connection for good. Every later read or write then fails at the
    // closed_ check with "use of closed network connection".
    if (!done->waitFor(timeout)) {
      close();
      done->waitFor(kAbortGrace);
      return fail("i/o timeout");
    }
    if (done->error()) return fail(done->text());
    return done->text();
  }

  Status writeText(std::string text, std::chrono::milliseconds timeout) override {
    if (closed_) return fail("use of closed network connection");
    auto done = std::make_shared<Completion>();
    // The text is held in a shared_ptr that the write handler captures, which keeps the buffer
    // alive until the write completes even if the caller has stopped waiting.
    auto message = std::make_shared<std::string>(std::move(text));
    net::post(ioc_, [this, done, message] {
      // Outgoing frames are marked as text rather than binary.
      ws_.text(true);
      ws_.async_write(net::buffer(*message), [this, done, message](beast::error_code ec, size_t) {
        done->finish(ec, ec ? errorText(ec, ws_) : std::string());
      });
    });
    if (!done->waitFor(timeout)) {
      close();
      done->waitFor(kAbortGrace);
      return fail("i/o timeout");
    }
    if (done->error()) return fail(done->text());
    return {};
  }

  void close() override {
    // exchange makes close idempotent: only the first call posts the shutdown, and posting it
    // keeps socket work on the I/O thread.
    if (closed_.exchange(true)) return;
    net::post(ioc_, [this] {
      // Cancelling the resolver aborts a dial that is still resolving and so has no connected
      // socket yet.
      resolver_.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

 private:
  // Builds ws_ in the constructor's initializer list. tls_ is declared before ws_, so it is
  // already constructed when the TLS stream takes it.
  Stream makeStream() {
    if constexpr (kTls) {
      return Stream(ioc_, tls_);
    } else {
      return Stream(ioc_);
    }
  }

  // The whole dial; returns the failure's text, empty on success.
  net::awaitable<std::string> handshake(std::string host, std::string port, std::string hostHeader,
                                        std::string target, std::optional<ProxyTarget> proxy) {
    // The steps run in order on the I/O thread: resolve, TCP connect, proxy tunnel, TLS handshake
    // and websocket upgrade. The first error ends the dial with its text.
    beast::error_code ec;
    auto& tcpStream = beast::get_lowest_layer(ws_);
    // With a proxy, the TCP connection goes to the proxy, and the real host and port appear only
    // in the CONNECT request and the upgrade.
    auto endpoints = co_await resolver_.async_resolve(proxy ? proxy->host : host, proxy ? proxy->port : port,
                                                      net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return errorText(ec, ws_);
    co_await tcpStream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return errorText(ec, ws_);
    if (proxy) {
      std::string failure = co_await tunnel(*proxy, host, port);
      if (!failure.empty()) co_return failure;
    }
    // The TLS handshake runs after the tunnel is set up, so TLS is negotiated with the server
    // rather than with the proxy.
    if constexpr (kTls) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return errorText(ec, ws_);
    }
    websocket::response_type response;
    // hostHeader is the URL's authority and becomes the upgrade's Host header; target is the URL's
    // request target.
    co_await ws_.async_handshake(response, hostHeader, target, net::redirect_error(net::use_awaitable, ec));
    // A declined upgrade keeps the server's status for declinedStatus and is reported as, for
    // example, "401 Unauthorized: websocket: bad handshake".
    if (ec == websocket::error::upgrade_declined) {
      declinedStatus_ = response.result_int();
      co_return fmt::format("{} {}: websocket: bad handshake", response.result_int(), std::string(response.reason()));
    }
    co_return ec ? errorText(ec, ws_) : std::string();
  }

  // HTTP CONNECT through the proxy to host:port.
  net::awaitable<std::string> tunnel(const ProxyTarget& proxy, const std::string& host, const std::string& port) {
    // A host containing a colon is an IPv6 address and gets brackets, as in [::1]:443.
    const std::string hostPort = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                      : fmt::format("{}:{}", host, port);
    http::request<http::empty_body> request{http::verb::connect, hostPort, 11};
    request.set(http::field::host, hostPort);
    if (!proxy.credentials.empty()) {
      // Base64 needs 4 output bytes for every 3 input bytes, rounded up, plus one for the NUL that
      // EVP_EncodeBlock writes. For "user:pw" (7 bytes) that is 13, and the returned length of 12
      // trims the NUL.
      std::string encoded(4 * ((proxy.credentials.size() + 2) / 3) + 1, '\0');
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                    reinterpret_cast<const unsigned char*>(proxy.credentials.data()),
                                    static_cast<int>(proxy.credentials.size()));
      encoded.resize(static_cast<size_t>(n));
      request.set(http::field::proxy_authorization, "Basic " + encoded);
    }
    beast::error_code ec;
    auto& tcpStream = beast::get_lowest_layer(ws_);
    co_await http::async_write(tcpStream, request, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return "proxyconnect: " + errorText(ec, ws_);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    co_await http::async_read_header(tcpStream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return "proxyconnect: " + errorText(ec, ws_);
    const auto& answer = parser.get();
    // Any status other than 200 fails the tunnel with the proxy's status and reason.
    if (answer.result_int() != 200) {
      co_return fmt::format("proxyconnect: {} {}", answer.result_int(), std::string(answer.reason()));
    }
    // The proxy must not speak for the far end before we do.
    if (buffer.size() != 0) co_return "proxyconnect: unexpected data after the proxy's answer";
    co_return std::string();
  }

  // Declared first so that it is destroyed last, after every object bound to it.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  ssl::context tls_;
  // After dial's setup, the stream is touched only by handlers running on the I/O thread.
  Stream ws_;
  tcp::resolver resolver_;
  beast::flat_buffer readBuffer_;
  // Set by close() and checked by readText and writeText on the caller's thread, hence atomic.
  std::atomic<bool> closed_{false};
  std::thread thread_;
  // Written by handshake on the I/O thread and read by the caller after the dial returns.
  std::atomic<int> declinedStatus_{0};
};

// Copies the declined status out only when the dial failed and the server declined the upgrade.
// The connection itself is then dropped.
template <class Stream>
Result<std::shared_ptr<WsConnection>> dialWith(const httpclient::Url& u, const DialOptions& options, std::stop_token stop,
                                               int* declinedStatus) {
  auto connection = std::make_shared<Connection<Stream>>();
  if (auto ok = connection->dial(u, options, std::move(stop)); !ok) {
    if (declinedStatus != nullptr && connection->declinedStatus() != 0) *declinedStatus = connection->declinedStatus();
    return fail(ok.error());
  }
  return connection;
}

}  // namespace

Result<std::shared_ptr<WsConnection>> WsConnection::dial(std::string_view rawUrl, const DialOptions& options,
                                                         std::stop_token stop, int* declinedStatus) {
  // Read as the http(s) URL of the upgrade request, which gives the
  // scheme's default port.
  size_t sep = rawUrl.find("://");
  // Without "://" the scheme is empty, which fails the check below as bad scheme "".
  std::string scheme(rawUrl.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws" && scheme != "wss") return fail(fmt::format("bad scheme {}", quote(scheme)));
  const bool tls = scheme == "wss";
  auto u = httpclient::parseUrl(std::string(tls ? "https" : "http") + std::string(rawUrl.substr(sep)));
  if (!u) return fail(u.error());
  // The scheme fixes the stream type at compile time through the template argument.
  if (tls) return dialWith<TlsStream>(*u, options, std::move(stop), declinedStatus);
  return dialWith<PlainStream>(*u, options, std::move(stop), declinedStatus);
}

}  // namespace tessal::api

/*
 * Sends one HTTP or HTTPS request and blocks until it ends, using Boost.Asio coroutines and Beast,
 * and reports failures in the wording of Go's net/http. send parses the URL and then runs an
 * Exchange on an io_context of its own on the calling thread. The Exchange resolves the host,
 * connects (with TLS, certificate checks and SNI for https), writes the request and reads the
 * header. It then reads the body into memory up to maxBodyBytes or, for a 2xx response when a body
 * sink is set, hands it to the sink chunk by chunk. A deadline timer and the stop token both end
 * the exchange through abort(). send then turns the stopped, timedOut and failure flags left on
 * the Exchange into its error.
 */
#include "common/httpclient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/ascii_lower.h"

namespace tessal::httpclient {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// A scheme is a letter followed by letters, digits, '+', '-' or '.'; the empty string is not one.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Go's url.Error prefix: `Post "https://x/y"`.
std::string urlOp(std::string_view method) {
  // "POST" and "post" both become "Post".
  std::string op = asciiLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// Go prints errno texts in lower case ("connection refused").
std::string errorText(const ErrorCode& ec) {
  // SSL-category codes carry an OpenSSL error code as their value, so its reason string is looked
  // up; when OpenSSL has none, Asio's message is used.
  if (ec.category() == net::error::get_ssl_category() || ec == net::ssl::error::stream_truncated) {
    // OpenSSL's reason, e.g. "certificate verify failed".
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return fmt::format("tls: {}", reason ? reason : ec.message());
  }
  std::string text = ec.message();
  // Only the first letter is lowered: "Connection refused" becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isEndOfStream(const ErrorCode& ec) {
  // Each of these means the peer closed before the read finished; callers report them as "EOF" or
  // "unexpected EOF".
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::ssl::error::stream_truncated;
}

std::string hostPort(const Url& url) {
  // A colon in the host means an IPv6 address, which needs brackets: ::1 with port 8080 gives
  // [::1]:8080.
  return url.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", url.host, url.port)
                                                 : fmt::format("{}:{}", url.host, url.port);
}

// The state of one request on one io_context. It holds references to the url, request and options,
// which send keeps alive until ioc.run returns. failure records an error before the response
// header; response.bodyError records one after it.
class Exchange {
 public:
  Exchange(net::io_context& ioc, const Url& url, const Request& request, const Options& options)
      : ioc_(ioc), url_(url), request_(request), options_(options), resolver_(ioc), deadline_(ioc) {}

  Response response;
  std::optional<std::string> failure;
  bool timedOut = false;
  bool stopped = false;

  // Ends every pending operation; the coroutine then returns.
  void abort() {
    // Cancelling the resolver and closing the socket make whatever async operation is pending
    // complete with an error, and cancelling the timer keeps its expiry from firing later.
    resolver_.cancel();
    if (tls_) beast::get_lowest_layer(*tls_).close();
    if (plain_) plain_->close();
    deadline_.cancel();
  }

  net::awaitable<void> run() {
    deadline_.expires_after(options_.timeout);
    deadline_.async_wait([this](const ErrorCode& ec) {
      // A cancelled wait completes with an error code and returns here, so only a real expiry sets
      // timedOut and aborts.
      if (ec) return;
      timedOut = true;
      abort();
    });
    co_await connectAndExchange();
    // Cancelling the timer once the exchange ends leaves no work, so ioc.run returns at once
    // instead of waiting out the timeout.
    deadline_.cancel();
  }

 private:
  net::awaitable<void> connectAndExchange() {
    // A stop handled before the coroutine first runs sets stopped but has nothing to cancel yet,
    // so this check ends the exchange.
    if (stopped) co_return;  // a stop that came before the first operation
    ErrorCode ec;
    auto endpoints = co_await resolver_.async_resolve(url_.host, url_.port, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      failure = fmt::format("dial tcp: lookup {}: {}", url_.host, errorText(ec));
      co_return;
    }
    if (url_.scheme == "https") {
      // Each request gets a new TLS client context that trusts the system's default certificate
      // paths and requires the peer to be verified.
      ssl_ctx_.emplace(ssl::context::tls_client);
      ssl_ctx_->set_default_verify_paths();
      ssl_ctx_->set_verify_mode(ssl::verify_peer);
      tls_.emplace(ioc_, *ssl_ctx_);
      if (!connectFailed(co_await beast::get_lowest_layer(*tls_).async_connect(
              endpoints, net::redirect_error(net::use_awaitable, ec)), ec)) {
        // SNI carries names only, never addresses.
        ErrorCode parseEc;
        // make_address fails on a name, so only a host that is not an IP literal is sent as the
        // server name.
        net::ip::make_address(url_.host, parseEc);
        if (parseEc && !SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str())) {
          failure = "tls: cannot set server name";
          co_return;
        }
        // The certificate must also match the URL's host, which is checked during the handshake.
        tls_->set_verify_callback(ssl::host_name_verification(url_.host));
        co_await tls_->async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
          failure = errorText(ec);
          co_return;
        }
        co_await exchange(*tls_);
      }
    } else {
      plain_.emplace(ioc_);
      if (!connectFailed(co_await plain_->async_connect(endpoints, net::redirect_error(net::use_awaitable, ec)), ec)) {
        co_await exchange(*plain_);
      }
    }
  }

  // The endpoint is not used; this only records the dial error text so both branches word it the
  // same way.
  bool connectFailed(const tcp::endpoint&, const ErrorCode& ec) {
    if (!ec) return false;
    failure = fmt::format("dial tcp {}: connect: {}", hostPort(url_), errorText(ec));
    return true;
  }

  template <class Stream>
  net::awaitable<void> exchange(Stream& stream) {
    ErrorCode ec;
    http::request<http::string_body> req;
    req.method_string(request_.method);
    req.target(url_.target);
    req.version(11);
    req.set(http::field::host, url_.authority);
    // Request headers are set after Host, so a header named Host replaces the one taken from the
    // authority, which keeps any port but drops userinfo.
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    req.body() = request_.body;
    // prepare_payload sets the length framing from the body.
    req.prepare_payload();
    co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      failure = fmt::format("write tcp {}: {}", hostPort(url_), errorText(ec));
      co_return;
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The header is capped at 64 KiB; the body has no parser limit because the loop below limits
    // how much is kept.
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // A connection closed before any header is reported as a bare "EOF".
      failure = isEndOfStream(ec) ? "EOF" : fmt::format("read tcp {}: {}", hostPort(url_), errorText(ec));
      co_return;
    }
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) response.headers.emplace_back(field.name_string(), field.value());

    // Only a 2xx response goes to the sink; any other status is read into memory for the caller.
    const bool streaming = options_.bodySink && response.status / 100 == 2;
    // Without streaming, reading stops once maxBodyBytes are buffered even if the body is not
    // done; with streaming it goes on until the message is complete.
    while (!parser.is_done() && (streaming || parser.get().body().size() < options_.maxBodyBytes)) {
      co_await http::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // After the deadline, abort has closed the socket, so the read error is reported as the
        // deadline and not as the closed socket.
        response.bodyError = timedOut ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                             : isEndOfStream(ec) ? "unexpected EOF"
                                                 : errorText(ec);
        break;
      }
      if (streaming && !parser.get().body().empty()) {
        Status taken = options_.bodySink(parser.get().body());
        // The buffered body is cleared after each handoff, so the sink sees each chunk once and
        // memory holds only one read's worth.
        parser.get().body().clear();
        if (!taken) {
          response.bodyError = taken.error().message();
          break;
        }
      }
    }
    if (streaming && !parser.get().body().empty()) {
      // What the last read left, when the loop ended on an error.
      if (Status taken = options_.bodySink(parser.get().body()); !taken && !response.bodyError) {
        response.bodyError = taken.error().message();
      }
      parser.get().body().clear();
    }
    response.body = std::move(parser.get().body());
    // A single read can go past maxBodyBytes, so the kept body is cut to exactly that length: a
    // limit of 10 with 16 bytes read keeps 10.
    if (response.body.size() > options_.maxBodyBytes) response.body.resize(options_.maxBodyBytes);
  }

  net::io_context& ioc_;
  const Url& url_;
  const Request& request_;
  const Options& options_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  std::optional<ssl::context> ssl_ctx_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::optional<beast::tcp_stream> plain_;
};

}  // namespace

std::string redactUserinfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}REDACTED{}", url.substr(0, start), url.substr(start + at));
}

Result<Url> parseUrl(std::string_view text) {
  auto parseError = [&](std::string_view why) {
    return fail(fmt::format("parse {}: {}", quote(redactUserinfo(text)), why));
  };
  // A byte below 0x20 or DEL anywhere rejects the URL before any other check; every parse error
  // quotes the redacted text, so userinfo is never printed.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return parseError("net/url: invalid control character in URL");
  }
  if (text.starts_with(":")) return parseError("missing protocol scheme");
  Url url;
  // The fragment is dropped before anything else is looked at.
  std::string_view rest = text.substr(0, text.find('#'));
  size_t sep = rest.find("://");
  // Without "://" after a valid scheme there is no authority: target holds the text, and scheme is
  // set only when a valid one comes before the first ':', so send then reports the scheme or the
  // empty host.
  if (sep == std::string_view::npos || !validScheme(rest.substr(0, sep))) {
    // No authority: nothing to connect to (send names the scheme).
    url.target = std::string(rest);
    if (size_t colon = rest.find(':'); colon != std::string_view::npos && validScheme(rest.substr(0, colon))) {
      url.scheme = asciiLower(rest.substr(0, colon));
    }
    return url;
  }
  url.scheme = asciiLower(rest.substr(0, sep));
  rest = rest.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Userinfo is dropped from both host and authority; the last '@' is used, so an '@' inside a
  // password stays in the part that is dropped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  url.authority = std::string(authority);

  std::string_view portText;
  // For a bracketed IPv6 host the host is what lies between the brackets, and anything after ']'
  // must start with ':'.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError("missing ']' in host");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return parseError(fmt::format("invalid port {} after host", quote(after)));
    portText = after;
  } else {
    // For any other host the last colon starts the port: "h:8080" gives host "h" and port text
    // ":8080"; with no colon the whole authority is the host.
    size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon);
  }
  if (!portText.empty()) {
    std::string_view digits = portText.substr(1);
    // Only the characters are checked; an empty port, as in "h:", passes and falls back to the
    // default below.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return parseError(fmt::format("invalid port {} after host", quote(portText)));
    }
    url.port = std::string(digits);
  }
  if (url.port.empty()) url.port = url.scheme == "https" ? "443" : "80";
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.starts_with("?")) url.target.insert(0, "/");
  return url;
}

bool isLoopbackHost(std::string_view host) {
  // Only these three spellings count: localhost is compared ignoring case, and the two addresses
  // must match exactly.
  return beast::iequals(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// Credentials may go only over https, or over plain http to a loopback host.
bool safeForCredentials(const Url& url) { return url.scheme == "https" || isLoopbackHost(url.host); }

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names are compared ignoring case and the first match wins; a missing header gives an empty
    // string, the same as an empty value.
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

Result<Response> send(const Request& request, const Options& options, std::stop_token stop) {
  std::string where = fmt::format("{} {}", urlOp(request.method), quote(redactUserinfo(request.url)));
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(fmt::format("{}: unsupported protocol scheme {}", where, quote(url->scheme)));
  }
  if (url->host.empty()) return fail(where + ": http: no Host in request URL");

  net::io_context ioc;
  Exchange exchange(ioc, *url, request, options);
  // The stop callback may run on another thread, so it only posts; the abort then runs inside
  // ioc.run on this thread, where the Exchange's objects are used. If stop was already requested,
  // the callback runs now and the post is handled before the coroutine starts.
  std::stop_callback onStop(stop, [&] {
    net::post(ioc, [&] {
      exchange.stopped = true;
      exchange.abort();
    });
  });
  // Detached: the end of the exchange is seen as ioc.run returning once no work is left.
  net::co_spawn(ioc, exchange.run(), net::detached);
  ioc.run();

  // Stopped is checked first, so a cancel is reported even when a failure or timeout was also
  // recorded.
  if (exchange.stopped) return fail(where + ": context canceled");
  if (exchange.failure) {
    // A timeout that ended the exchange before the header is reported as a header wait; one during
    // the body shows only in bodyError, and the response still comes back.
    if (exchange.timedOut) {
      return fail(where + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    return fail(where + ": " + *exchange.failure);
  }
  // The response comes back even when bodyError is set, so callers must check it.
  return std::move(exchange.response);
}

}  // namespace tessal::httpclient

/*
 * Performs one HTTP/1.1 exchange per call over a new unix-socket connection. perform builds a
 * private io_context, spawns Exchange::run on it as a coroutine and blocks in ioc.run until that
 * coroutine ends. Exchange holds references to the caller's path, options and request, and leaves
 * at most one of a transport error text or the socket-server check's refusal; when neither is set,
 * its Response is the result. perform then prefixes any failure with Go's url.Error form, and a
 * stop request posted onto the same io_context cancels the stream. The escaping helpers build path
 * segments and key-sorted query strings for request targets.
 */
#include "common/unixhttp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "common/socket_server_check.h"

namespace tessal::unixhttp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = net::local::stream_protocol;
using Stream = beast::basic_stream<local>;

namespace {

// Room for one read of an answer (Beast's own cap per read).
constexpr size_t kReadBufferSize = 64 * 1024;

// Go prints errno texts in lower case ("connection refused").
std::string errnoText(const boost::system::error_code& ec) {
  // Both the expiry of basic_stream and the system's own timeout become Go's single "i/o timeout"
  // text.
  if (ec == beast::error::timeout || ec == net::error::timed_out) return "i/o timeout";
  std::string text = ec.message();
  // Only the first letter is lowered, so "Connection refused" becomes "connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isEndOfStream(const boost::system::error_code& ec) {
  // A close right at a message boundary and a close in the middle of a message both read as Go's
  // "EOF".
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// Go's url.Error prefix: `Get "http://docker/_ping": `.
std::string urlOp(std::string_view method) {
  // Upper-cases the first byte and lower-cases the rest, so "GET" and "get" both give "Get".
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// The three references point into perform's frame, which outlives the coroutine because perform
// only returns after ioc.run ends. Each failure path sets failure or refusal and returns at once,
// so at most one of them is set.
struct Exchange {
  const std::string& socketPath;
  const Options& options;
  const Request& request;
  const std::function<void(std::string_view)>* onBody;  // null: collect the body

  Response response;
  std::optional<std::string> failure;  // transport error text
  std::optional<Error> refusal;        // a server we must not talk to

  // Left empty when totalTimeout is zero or negative; otherwise one fixed point in time that
  // bounds write and reads together.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Connect runs with its own connectTimeout expiry, so the expiry is set again before each later
  // write or read. This makes every later step count against the one deadline instead of the
  // connect timer.
  void arm(Stream& stream) {
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  }

  std::string readError(const boost::system::error_code& ec) {
    if (isEndOfStream(ec)) return "EOF";
    if (ec == beast::error::timeout) return "i/o timeout";
    // Go's net.OpError form, for example "read unix @->/run/x.sock: read: connection reset by
    // peer".
    return fmt::format("read unix @->{}: read: {}", socketPath, errnoText(ec));
  }

  net::awaitable<void> run(Stream& stream) {
    boost::system::error_code ec;
    // Connect is bounded by connectTimeout alone; the total deadline is not applied to it.
    stream.expires_after(options.connectTimeout);
    co_await stream.async_connect(local::endpoint(socketPath), net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      failure = ec == beast::error::timeout ? fmt::format("dial unix {}: i/o timeout", socketPath)
                                            : fmt::format("dial unix {}: connect: {}", socketPath, errnoText(ec));
      co_return;
    }
    // The check runs on the connected descriptor before anything is written, so a refused server
    // receives no request bytes. Its Error is kept whole and wrapped by perform.
    if (auto trusted = checkSocketServer(stream.socket().native_handle(), socketPath); !trusted) {
      refusal = std::move(trusted.error());
      co_return;
    }

    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, options.host);
    req.set(http::field::user_agent, "tessal-agent");
    // set replaces a field of the same name, so caller headers given here override the Host and
    // User-Agent set above.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.body() = request.body;
    req.prepare_payload();
    // Makes sure a GET without a body carries no Content-Length, whatever prepare_payload set.
    if (request.body.empty() && request.method == "GET") req.erase(http::field::content_length);

    arm(stream);
    co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      failure = ec == beast::error::timeout ? "i/o timeout"
                                            : fmt::format("write unix @->{}: write: {}", socketPath, errnoText(ec));
      co_return;
    }

    // Beast reads at most what the buffer already has room for; without
    // room made up front every read of a large answer took about 1 KB.
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);
    // A null onBody selects the buffered path, which holds the whole answer in memory, bounded by
    // bodyLimit; otherwise the body is handed out in pieces.
    if (onBody == nullptr) {
      http::response_parser<http::string_body> parser;
      // An answer over bodyLimit fails the read and comes back through readError as a read error
      // text.
      parser.body_limit(options.bodyLimit);
      parser.header_limit(64 * 1024);
      arm(stream);
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        failure = readError(ec);
        co_return;
      }
      auto& msg = parser.get();
      response.status = static_cast<int>(msg.result_int());
      // Fields are copied in arrival order with duplicates kept; Response::header returns the
      // first of them.
      for (const auto& field : msg) response.headers.emplace_back(field.name_string(), field.value());
      response.body = std::move(msg.body());
      co_return;
    }

    http::response_parser<http::buffer_body> parser;
    // The streamed body never accumulates in memory, so it has no size limit.
    parser.body_limit(boost::none);
    arm(stream);
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      failure = readError(ec);
      co_return;
    }
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) response.headers.emplace_back(field.name_string(), field.value());
    // The chunk lives in the coroutine frame, so each callback gets at most 16 KiB.
    char chunk[16 * 1024];
    while (!parser.is_done()) {
      // Each pass points buffer_body at the whole chunk again, because the parser moves data
      // forward and shrinks size as it fills it.
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      arm(stream);
      co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      // need_buffer means only that the chunk is full; the loop delivers it and reads on.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failure = readError(ec);
        co_return;
      }
      // size counts the room still left, so for "hello" it drops from 16384 to 16379 and got is 5.
      size_t got = sizeof chunk - parser.get().body().size;
      // The callback runs inside ioc.run, on the thread that called send or sendStreaming.
      if (got > 0) (*onBody)(std::string_view(chunk, got));
    }
  }
};

// Each call gets its own io_context and stream, so no connection or state is shared between calls.
Result<Response> perform(const std::string& socketPath, const Options& options, const Request& request,
                         const std::function<void(std::string_view)>* onBody, std::stop_token stop) {
  net::io_context ioc;
  Stream stream(ioc);
  Exchange exchange{socketPath, options, request, onBody, {}, {}, {}};
  if (options.totalTimeout.count() > 0) exchange.deadline = std::chrono::steady_clock::now() + options.totalTimeout;

  bool stopped = false;
  // The stop callback may run on the thread that requested the stop, so it only posts. The cancel
  // then happens on the io_context's own thread, beside the coroutine. If the stop is requested
  // after ioc.run has returned, the posted handler never runs and the result stands.
  std::stop_callback onStop(stop, [&] {
    net::post(ioc, [&] {
      stopped = true;
      stream.cancel();
    });
  });
  net::co_spawn(ioc, exchange.run(stream), net::detached);
  ioc.run();

  std::string where = fmt::format("{} \"http://{}{}\"", urlOp(request.method), options.host, request.target);
  // Cancel is checked first, so the "operation aborted" error produced by the cancelled step is
  // reported as "context canceled".
  if (stopped) return fail(where + ": context canceled");
  if (exchange.refusal) return fail(wrap(where, std::move(*exchange.refusal)));
  if (exchange.failure) return fail(where + ": " + *exchange.failure);
  return std::move(exchange.response);
}

}  // namespace

// Linear scan with a case-insensitive compare. A missing header and an empty value both give "".
std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

Client::Client(std::string socketPath, Options options)
    : socketPath_(std::move(socketPath)), options_(std::move(options)) {}

Result<Response> Client::send(const Request& request, std::stop_token stop) const {
  return perform(socketPath_, options_, request, nullptr, std::move(stop));
}

Result<Response> Client::sendStreaming(const Request& request, const std::function<void(std::string_view)>& onBody,
                                       std::stop_token stop) const {
  // The function is passed by address; it only has to live for this call, since perform returns
  // after the exchange ends.
  return perform(socketPath_, options_, request, &onBody, std::move(stop));
}

namespace {

bool unreservedChar(unsigned char c) {
  // The unreserved set of RFC 3986, never escaped by either escaper.
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte. For example, "a
// b?#" becomes "a%20b%3F%23".
std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // Go's PathEscape keeps these sub-delimiters as well as ":" and "@".
    if (unreservedChar(c) || c == ':' || c == '@' || c == '$' || c == '&' || c == '+' || c == '=' || c == ',' ||
        c == ';') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: '/' is 0x2F, which gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string escapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (unreservedChar(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal '+' is not unreserved, so it goes to %2B and cannot be confused with an encoded
      // space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string buildQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Sorts by key only, comparing bytes. Stable sorting keeps pairs with the same key in the order
  // given, so {filters, all} gives "all=true&filters=...".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    // The separator goes before every pair but the first; empty params give "".
    if (!out.empty()) out += '&';
    out += escapeQueryValue(key);
    out += '=';
    out += escapeQueryValue(value);
  }
  return out;
}

}  // namespace tessal::unixhttp

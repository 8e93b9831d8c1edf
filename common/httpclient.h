#pragma once
// HTTP/1.1 client over TCP, plain or TLS, for the cloud's REST calls and
// small lookups. One connection per exchange, no redirects, no proxies.
//
// TLS always verifies the peer: the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE / SSL_CERT_DIR apply), SNI, and the certificate
// must name the URL's host (DNS name or IP address).
//
// Transport failures read like Go's url.Error: `Post "https://x/a": <cause>`,
// e.g. "dial tcp 127.0.0.1:9: connect: connection refused",
// "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
// "context canceled".

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme;  // lower case as written: "http", "https", ...
  std::string host;    // without brackets: "example.com", "127.0.0.1", "::1"
  std::string port;    // as written, or the scheme's default ("80", "443")
  std::string target;  // path and query, at least "/"
  std::string authority;  // host[:port] as written, for the Host header
};

// Splits an absolute URL; user information is dropped. Errors (Go's wording,
// the URL's user information redacted): `parse "x": missing protocol
// scheme`, `parse "x": invalid port ":y" after host`,
// `parse "x": net/url: invalid control character in URL`.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// The text with the user information of its authority (user and password
// before "@") replaced by "REDACTED", for logs and error texts; a text
// without it is returned as it stands. Needs no valid URL.
std::string redactUserinfo(std::string_view url);

// "localhost", "127.0.0.1" and "::1": traffic to them never leaves the machine.
bool isLoopbackHost(std::string_view host);

// Credentials (tokens) may travel to this URL: https, or a loopback host.
bool safeForCredentials(const Url& url);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  // At most Options::maxBodyBytes of the body; what was read when the body
  // could not be read to its end (see bodyError).
  std::string body;
  std::optional<std::string> bodyError;

  // First header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct Options {
  // Bound on the whole exchange: resolve, connect, TLS, send and the body.
  std::chrono::milliseconds timeout{15000};
  // The body is read up to this many bytes; the rest is never read.
  size_t maxBodyBytes = 8 * 1024 * 1024;
  // When set, the body of a 2xx answer is handed to it piece by piece
  // instead of being kept (maxBodyBytes does not apply), so a large download
  // never sits in memory. An error it returns ends the exchange and becomes
  // the response's bodyError.
  std::function<Status(std::string_view piece)> bodySink;
};

// Sends the request and reads the answer. A stop request aborts it.
// Schemes other than http and https fail with
// `unsupported protocol scheme "x"`.
[[nodiscard]] Result<Response> send(const Request& request, const Options& options = {},
                                    std::stop_token stop = {});

}  // namespace tessal::httpclient

#pragma once
// HTTP/1.1 client over a unix socket (the Docker Engine API, the agent's own
// local API). One connection per exchange. Transport failures are reported
// in Go's wording ("dial unix /x: connect: connection refused", "EOF",
// "...: connection reset by peer", "...: broken pipe") because callers
// classify transient failures by these texts. A server that is neither this
// process's user nor root is sent nothing (ErrForeignSocketServer,
// socket_server_check.h).

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::unixhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string target;  // path and query, e.g. "/v1.43/containers/json?all=true"
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // First header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct Options {
  std::chrono::milliseconds connectTimeout{5000};
  // Bound on the whole exchange (connect, send, headers and body); zero means none.
  std::chrono::milliseconds totalTimeout{30000};
  // Only becomes the Host header.
  std::string host = "docker";
  // Bodies larger than this are refused (guards against a runaway peer).
  size_t bodyLimit = 64 * 1024 * 1024;
};

class Client {
 public:
  explicit Client(std::string socketPath, Options options = {});

  const std::string& socketPath() const { return socketPath_; }

  // Sends the request and reads the whole answer. A stop request aborts it.
  [[nodiscard]] Result<Response> send(const Request& request, std::stop_token stop = {}) const;

  // Sends the request and hands the answer body to onBody piece by piece as it
  // arrives (the returned Response has an empty body). For long streams such
  // as an image pull.
  [[nodiscard]] Result<Response> sendStreaming(const Request& request,
                                               const std::function<void(std::string_view)>& onBody,
                                               std::stop_token stop = {}) const;

 private:
  std::string socketPath_;
  Options options_;
};

// Escapes one URL path segment: "/" and other reserved characters are
// percent-escaped, while ":" and "@" stay as they are (Go's PathEscape).
std::string escapePathSegment(std::string_view segment);
// Escapes a query value (Go's QueryEscape: space becomes "+").
std::string escapeQueryValue(std::string_view value);
// Builds "k1=v1&k2=v2" with keys in alphabetical order and values escaped.
std::string buildQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace tessal::unixhttp

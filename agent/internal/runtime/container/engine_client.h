#pragma once
// The agent's HTTP client of the Docker Engine API on its unix socket, shared
// by the container driver and by components that make their own Engine API
// requests (the ingress manager). It owns the two clients (requests bounded
// to 30 s; image pulls without an overall bound) and the API version path
// every request of this client uses. Safe for concurrent use.
//
// The socket's server must be the agent's own user or root: another user's
// server is sent nothing, the request fails with ErrForeignSocketServer
// (naming the socket and the server's uid), and the refusal is logged.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/logging/logger.h"
#include "common/error.h"
#include "common/unixhttp.h"

namespace tessal::container {

struct EngineTimeouts {
  std::chrono::milliseconds connect{5000};
  // Whole exchange of every request but the pull.
  std::chrono::milliseconds request{30000};
};

class EngineClient {
 public:
  // Refusals of a foreign server go to `log` at warn level when one is given.
  explicit EngineClient(std::string socketPath, EngineTimeouts timeouts = {},
                        std::optional<logging::Logger> log = std::nullopt);

  const std::string& socketPath() const { return socketPath_; }

  // GET "/_ping" (unversioned) with the request client. A 200 answer fixes
  // the version path from its "API-Version" header.
  [[nodiscard]] Result<unixhttp::Response> ping(std::stop_token stop);

  // The version path ("/v1.43", or the engine's older version). While no
  // ping has succeeded, pings first; when that fails, "/v1.43" serves and the
  // next call pings again.
  std::string apiPrefix(std::stop_token stop);

  // Sends once with the request client. `request.target` is the path after
  // the version ("/containers/json?all=true"); a non-empty body is sent as
  // "application/json" unless the request names its own Content-Type (a tar
  // archive upload). Transport failures come back as errors in Go's
  // wording; every HTTP status is an answer.
  [[nodiscard]] Result<unixhttp::Response> send(unixhttp::Request request, std::stop_token stop);

  // send, and once more after 150 ms when the first attempt failed with a
  // transient transport error (isTransientNetErr). The pause is not cut
  // short by a stop request.
  [[nodiscard]] Result<unixhttp::Response> doWithRetry(const unixhttp::Request& request, std::stop_token stop);

  // Sends with the pull client (no overall time-out) and hands the answer
  // body to onBody as it arrives.
  [[nodiscard]] Result<unixhttp::Response> sendStreaming(unixhttp::Request request,
                                                         const std::function<void(std::string_view)>& onBody,
                                                         std::stop_token stop);

 private:
  unixhttp::Request versioned(unixhttp::Request request, std::stop_token stop);
  // The ping alone; apiPrefix uses it, so a refusal is logged once, by the
  // request that follows.
  Result<unixhttp::Response> negotiate(std::stop_token stop);
  Result<unixhttp::Response> logRefusal(Result<unixhttp::Response> response) const;

  std::string socketPath_;
  unixhttp::Client http_;
  unixhttp::Client pull_;
  std::optional<logging::Logger> log_;

  std::mutex mu_;
  std::string prefix_;
  bool negotiated_ = false;
};

// A transport failure worth one more attempt: its text holds "EOF",
// "connection refused", "connection reset" or "broken pipe". Errors built
// from an engine answer (ErrEngineAnswer) never are.
bool isTransientNetErr(const Error& err);

}  // namespace tessal::container

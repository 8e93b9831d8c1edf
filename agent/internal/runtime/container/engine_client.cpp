/*
 * Sends Docker Engine API requests over a unix socket with two clients: http_, bounded by the
 * request timeout, and pull_, for streamed answers. send and sendStreaming run each request
 * through versioned, which prepends apiPrefix's path. That path comes from the first ping
 * answering 200 and is kept in prefix_ under mu_. Results return through logRefusal, and
 * doWithRetry resends once on a transient failure.
 */
#include "agent/internal/runtime/container/engine_client.h"

#include <strings.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/internal/runtime/container/engine_answer.h"
#include "agent/internal/runtime/container/engine_version.h"
#include "common/socket_server_check.h"

namespace tessal::container {
namespace {

unixhttp::Options clientOptions(EngineTimeouts timeouts, std::chrono::milliseconds total) {
  unixhttp::Options options;
  options.connectTimeout = timeouts.connect;
  options.totalTimeout = total;
  options.host = "docker";
  return options;
}

}  // namespace

// prefix_ starts at kApiVersion's own path, so requests made before any successful ping still
// carry a version.
EngineClient::EngineClient(std::string socketPath, EngineTimeouts timeouts, std::optional<logging::Logger> log)
    : socketPath_(std::move(socketPath)),
      http_(socketPath_, clientOptions(timeouts, timeouts.request)),
      pull_(socketPath_, clientOptions(timeouts, std::chrono::milliseconds{0})),
      log_(std::move(log)),
      prefix_(versionPrefixFor(kApiVersion)) {}

Result<unixhttp::Response> EngineClient::logRefusal(Result<unixhttp::Response> response) const {
  // Only a foreign-server refusal is logged; other errors and every answer pass through unchanged.
  if (!response && log_ && is(response.error(), ErrForeignSocketServer)) {
    log_->warn("docker socket served by another user; nothing sent",
               {{"socket", socketPath_}, {"err", response.error()}});
  }
  return response;
}

Result<unixhttp::Response> EngineClient::ping(std::stop_token stop) { return logRefusal(negotiate(std::move(stop))); }

Result<unixhttp::Response> EngineClient::negotiate(std::stop_token stop) {
  unixhttp::Request request;
  request.target = "/_ping";
  auto response = http_.send(request, std::move(stop));
  // A failed or non-200 ping leaves negotiated_ false, so the next apiPrefix pings again; a "1.41"
  // header gives "/v1.41", while a "1.45" one keeps "/v1.43".
  if (response && response->status == 200) {
    std::string prefix = versionPrefixFor(response->header("API-Version"));
    std::lock_guard lock(mu_);
    prefix_ = std::move(prefix);
    negotiated_ = true;
  }
  return response;
}

std::string EngineClient::apiPrefix(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (negotiated_) return prefix_;
  }
  // The ping's own failure is not this request's: the request then fails
  // (or succeeds) on its own with "/v1.43".
  (void)negotiate(std::move(stop));
  // Callers racing before the first success may each ping, and the last successful write decides
  // prefix_.
  std::lock_guard lock(mu_);
  return prefix_;
}

unixhttp::Request EngineClient::versioned(unixhttp::Request request, std::stop_token stop) {
  request.target = apiPrefix(std::move(stop)) + request.target;
  // Header names compare without case, so a caller's "content-type" also stops the JSON default.
  bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    return strcasecmp(header.first.c_str(), "Content-Type") == 0;
  });
  if (!request.body.empty() && !typed) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

Result<unixhttp::Response> EngineClient::send(unixhttp::Request request, std::stop_token stop) {
  return logRefusal(http_.send(versioned(std::move(request), stop), stop));
}

Result<unixhttp::Response> EngineClient::doWithRetry(const unixhttp::Request& request, std::stop_token stop) {
  auto response = send(request, stop);
  // Any HTTP status, 500 included, is a success here and is never retried.
  if (response || !isTransientNetErr(response.error())) return response;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return send(request, stop);
}

Result<unixhttp::Response> EngineClient::sendStreaming(unixhttp::Request request,
                                                       const std::function<void(std::string_view)>& onBody,
                                                       std::stop_token stop) {
  return logRefusal(pull_.sendStreaming(versioned(std::move(request), stop), onBody, stop));
}

bool isTransientNetErr(const Error& err) {
  // Checked before the text, so a wrapped engine answer such as "pull failed: 500 unexpected EOF"
  // is still not transient.
  if (is(err, ErrEngineAnswer)) return false;
  const std::string& text = err.message();
  // Plain substring match: "i/o timeout" or "no such file or directory" contain none of these
  // words and are not retried.
  for (std::string_view word : {"EOF", "connection refused", "connection reset", "broken pipe"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessal::container

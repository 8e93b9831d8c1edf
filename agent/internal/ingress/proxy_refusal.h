#pragma once
// Caddy refusing the proxy's configuration as it starts: it exits, and the
// engine restarts it again and again, while every domain is unreachable.
// What Caddy said is in the container's log of its current start; the
// first error line of Caddy's own names the cause. The agent logs it and the
// app shows it.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/engine_client.h"
#include "common/error.h"

namespace tessal::ingress {

// Caddy's first error line in `logs` (the head of one start's output): a
// line that begins "Error:", as `caddy run` prints before it exits, or a
// JSON log line of level "error" or "fatal" from Caddy's own loggers (none,
// "admin", "config", "tls", "pki" and theirs), never the HTTP server's nor
// the TLS handshake's, and never one that carries a field a client chose
// ("server_name", "remote_ip", "remote_addr", "request", "host", "uri", at
// any depth), whatever its logger. Printable ASCII only, at most 512 bytes.
std::optional<std::string> caddyFirstErrorLine(std::string_view logs);

// The engine's "since" for a container's logs ("<seconds>.<nanoseconds>")
// from its inspection's "StartedAt"; nullopt when that is no time after
// 1970 in the engine's form.
std::optional<std::string> logsSince(std::string_view startedAt);

// Whether the proxy's inspection shows it stopped by a failure: restarting
// (the engine keeps "Running" true meanwhile), or exited with a status other
// than 0.
bool stoppedByFailure(const nlohmann::ordered_json& inspection);

// How the proxy container's current start went, as its inspection and the
// head of the log since that start show it now: refused when it stopped by
// a failure before it served. A refusal is a start-up failure, so only the
// start's first lines are read, up to the one that shows Caddy serving.
struct ProxyStart {
  enum class State { serving, refused, pending };
  State state = State::pending;
  // When refused: Caddy's first error line, or its exit status when it
  // logged none or its log was not read.
  std::string refusal;
  // The engine gave no start time it could be asked for the log since, so
  // the log was not read: never serving, and refused by its status alone.
  bool logUnread = false;
};

// nullopt: there is no proxy container.
[[nodiscard]] Result<std::optional<ProxyStart>> readProxyStart(container::EngineClient& engine, std::stop_token stop);

// Caddy's first error line when the proxy stopped by a failure; nullopt
// when it did not, or there is no proxy container.
[[nodiscard]] Result<std::optional<std::string>> proxyRefusal(container::EngineClient& engine,
                                                              std::stop_token stop);

}  // namespace tessal::ingress

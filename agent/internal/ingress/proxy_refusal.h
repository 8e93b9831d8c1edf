#pragma once
// Caddy refusing the proxy's configuration as it starts: it exits, and the
// engine restarts it again and again, while every domain is unreachable.
// What Caddy said is in the container's log; the first error line of its
// latest start names the cause. The agent logs it and the app shows it.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/runtime/container/engine_client.h"
#include "common/error.h"

namespace tessal::ingress {

// Caddy's first error line in `logs` (the container's output), counted
// from its latest start ("using provided configuration"): a line that
// begins "Error:", as `caddy run` prints before it exits, or a JSON log line
// of level "error" or "fatal". Printable ASCII only, at most 512 bytes.
std::optional<std::string> caddyFirstErrorLine(std::string_view logs);

// Whether the proxy's inspection shows it stopped by a failure: restarting
// (the engine keeps "Running" true meanwhile), or exited with a status other
// than 0.
bool stoppedByFailure(const nlohmann::ordered_json& inspection);

// How the proxy container's latest start went, as its inspection and log
// show it now: refused when it stopped by a failure before it served.
struct ProxyStart {
  enum class State { serving, refused, pending };
  State state = State::pending;
  // When refused: Caddy's first error line, or its exit status when it
  // logged none.
  std::string refusal;
};

// nullopt: there is no proxy container.
[[nodiscard]] Result<std::optional<ProxyStart>> readProxyStart(container::EngineClient& engine, std::stop_token stop);

// Caddy's first error line when the proxy stopped by a failure; nullopt
// when it did not, or there is no proxy container.
[[nodiscard]] Result<std::optional<std::string>> proxyRefusal(container::EngineClient& engine,
                                                              std::stop_token stop);

}  // namespace tessal::ingress

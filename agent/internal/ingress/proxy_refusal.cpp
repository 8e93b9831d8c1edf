#include "agent/internal/ingress/proxy_refusal.h"

#include <fmt/format.h>

#include "agent/internal/ingress/proxy_exec.h"
#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/ingress/text_rules.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "common/json.h"

namespace tessal::ingress {
namespace {

using nlohmann::ordered_json;

constexpr size_t kLineCap = 512;
// What Caddy logs as it starts, and once it serves what it loaded.
constexpr std::string_view kStartMark = "\"msg\":\"using provided configuration\"";
constexpr std::string_view kServingMark = "\"msg\":\"serving initial configuration\"";
// Only the end of a long log: the latest start is in it.
constexpr int kLogTail = 400;

bool isErrorLine(std::string_view line) {
  if (line.starts_with("Error:")) return true;
  if (!line.starts_with("{")) return false;
  auto entry = json::parse(line);
  if (!entry || !entry->is_object()) return false;
  const std::string level = entry->value("level", "");
  return level == "error" || level == "fatal";
}

}  // namespace

std::optional<std::string> caddyFirstErrorLine(std::string_view logs) {
  if (size_t start = logs.rfind(kStartMark); start != std::string_view::npos) {
    size_t lineStart = logs.rfind('\n', start);
    logs.remove_prefix(lineStart == std::string_view::npos ? 0 : lineStart + 1);
  }
  while (!logs.empty()) {
    size_t end = logs.find('\n');
    std::string_view line = logs.substr(0, end);
    logs.remove_prefix(end == std::string_view::npos ? logs.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!isErrorLine(line)) continue;
    std::string clean = sanitize(line);
    if (clean.size() > kLineCap) clean = clean.substr(0, kLineCap - 3) + "...";
    return clean;
  }
  return std::nullopt;
}

bool stoppedByFailure(const ordered_json& inspection) {
  auto state = inspection.find("State");
  if (state == inspection.end() || !state->is_object()) return false;
  if (state->value("Restarting", false)) return true;
  return !state->value("Running", false) && state->value("Status", "") == "exited" && state->value("ExitCode", 0) != 0;
}

namespace {

// The proxy container's inspection; nullopt when there is none.
Result<std::optional<ordered_json>> inspectProxy(container::EngineClient& engine, std::stop_token stop) {
  unixhttp::Request inspect;
  inspect.target = "/containers/" + std::string(kProxyName) + "/json";
  auto found = engine.send(inspect, std::move(stop));
  if (!found) return fail(wrap("inspect proxy", found.error()));
  if (found->status == 404) return std::optional<ordered_json>();
  if (found->status != 200) {
    return fail(container::engineAnswer(fmt::format("inspect proxy {}: {}", found->status, found->body)));
  }
  auto inspection = json::parse(found->body);
  if (!inspection) return fail(wrap("inspect proxy", inspection.error()));
  return std::optional(std::move(*inspection));
}

Result<ProxyStart> startOf(container::EngineClient& engine, const ordered_json& inspection, std::stop_token stop) {
  unixhttp::Request logs;
  logs.target = fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail={}", kProxyName, kLogTail);
  auto read = engine.send(logs, std::move(stop));
  if (!read) return fail(wrap("read proxy logs", read.error()));
  if (read->status != 200) {
    return fail(container::engineAnswer(fmt::format("read proxy logs {}: {}", read->status, read->body)));
  }
  const std::string output = demultiplex(read->body);
  const size_t start = output.rfind(kStartMark);
  const bool served = output.find(kServingMark, start == std::string::npos ? 0 : start) != std::string::npos;
  const bool failed = stoppedByFailure(inspection);
  // One that failed after it served had taken its configuration.
  if (failed && !served) {
    if (auto line = caddyFirstErrorLine(output)) return ProxyStart{ProxyStart::State::refused, *line};
    return ProxyStart{ProxyStart::State::refused, fmt::format("the proxy stopped with status {} and logged no error",
                                                              inspection["State"].value("ExitCode", 0))};
  }
  return ProxyStart{served && !failed ? ProxyStart::State::serving : ProxyStart::State::pending, ""};
}

}  // namespace

Result<std::optional<ProxyStart>> readProxyStart(container::EngineClient& engine, std::stop_token stop) {
  auto inspection = inspectProxy(engine, stop);
  if (!inspection) return fail(inspection.error());
  if (!*inspection) return std::optional<ProxyStart>();
  auto start = startOf(engine, **inspection, std::move(stop));
  if (!start) return fail(start.error());
  return std::optional(std::move(*start));
}

// Reads the log only of a proxy that stopped by a failure: the app asks on
// every poll.
Result<std::optional<std::string>> proxyRefusal(container::EngineClient& engine, std::stop_token stop) {
  auto inspection = inspectProxy(engine, stop);
  if (!inspection) return fail(inspection.error());
  if (!*inspection || !stoppedByFailure(**inspection)) return std::optional<std::string>();
  auto start = startOf(engine, **inspection, std::move(stop));
  if (!start) return fail(start.error());
  if (start->state != ProxyStart::State::refused) return std::optional<std::string>();
  return std::optional(std::move(start->refusal));
}

}  // namespace tessal::ingress

#include "agent/internal/ingress/proxy_refusal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/ingress/proxy_exec.h"
#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/ingress/text_rules.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "common/clock.h"
#include "common/json.h"

namespace tessal::ingress {
namespace {

using nlohmann::ordered_json;

constexpr size_t kLineCap = 512;
// What Caddy logs once it serves what it loaded. A client's text in a JSON
// value has its quotes escaped, so it never matches.
constexpr std::string_view kServingMark = "\"msg\":\"serving initial configuration\"";
// How much of a start's log is read when no line shows Caddy serving: far
// more than Caddy writes before it serves or exits.
constexpr size_t kHeadCap = 256 * 1024;
// The engine answers a log request without "follow" at once; this bounds a
// stuck one.
constexpr std::chrono::seconds kLogReadBound{30};
// Fields whose values a client chose: its address, the server name of its
// handshake, its request and the host and path in it.
constexpr std::array<std::string_view, 6> kClientFields = {"server_name", "remote_ip", "remote_addr",
                                                           "request",     "host",      "uri"};
// Deeper than any line Caddy writes; a line nested deeper is dropped.
constexpr int kFieldDepth = 8;

// Caddy's own loggers, which speak of its configuration, its admin endpoint,
// its certificates and its authority. Never the HTTP server's (its error and
// access lines carry what a client sent), nor the TLS handshake's (a
// client's server name).
bool isCaddysOwnLogger(std::string_view logger) {
  const std::string_view first = logger.substr(0, logger.find('.'));
  if (logger == "tls.handshake" || logger.starts_with("tls.handshake.")) return false;
  return logger.empty() || first == "admin" || first == "config" || first == "tls" || first == "pki";
}

bool carriesClientField(const ordered_json& value, int depth = 0) {
  if (depth > kFieldDepth) return true;
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(),
                       [&](const ordered_json& item) { return carriesClientField(item, depth + 1); });
  }
  if (!value.is_object()) return false;
  for (const auto& [key, inner] : value.items()) {
    if (std::ranges::find(kClientFields, key) != kClientFields.end() || carriesClientField(inner, depth + 1)) {
      return true;
    }
  }
  return false;
}

bool isErrorLine(std::string_view line) {
  if (line.starts_with("Error:")) return true;
  if (!line.starts_with("{")) return false;
  auto entry = json::parse(line);
  if (!entry || !entry->is_object() || carriesClientField(*entry)) return false;
  const auto logger = entry->find("logger");
  if (logger != entry->end() && (!logger->is_string() || !isCaddysOwnLogger(logger->get<std::string>()))) return false;
  const auto level = entry->find("level");
  return level != entry->end() && level->is_string() && (*level == "error" || *level == "fatal");
}

}  // namespace

std::optional<std::string> caddyFirstErrorLine(std::string_view logs) {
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

std::optional<std::string> logsSince(std::string_view startedAt) {
  // "2006-01-02T15:04:05.999999999Z", as the engine writes it.
  std::tm tm{};
  int consumed = 0;
  const std::string text(startedAt);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 || consumed != 19) {
    return std::nullopt;
  }
  std::string_view rest = startedAt.substr(19);
  std::string nanos;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9' && nanos.size() < 9) {
      nanos += rest.front();
      rest.remove_prefix(1);
    }
    if (nanos.empty()) return std::nullopt;
  }
  if (rest != "Z" || tm.tm_year < 1970) return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t seconds = timegm(&tm);
  if (seconds <= 0) return std::nullopt;
  // The engine scales the digits after the point by their count (".5" is
  // half a second); nine of them, a count of nanoseconds, read the same.
  nanos.resize(9, '0');
  return fmt::format("{}.{}", seconds, nanos);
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

// The head of one start's log: its lines from the start the engine
// recorded up to and with the first that shows Caddy serving, or the first
// kHeadCap bytes when none does. Never the log's end: once serving, Caddy
// logs what clients send, and enough of that pushes the serving line out of
// any tail.
struct StartHead {
  std::string text;
  bool served = false;
};

Result<StartHead> readStartHead(container::EngineClient& engine, std::string_view since, std::stop_token stop) {
  unixhttp::Request logs;
  logs.target = fmt::format("/containers/{}/logs?stdout=1&stderr=1&since={}", kProxyName, since);
  StartHead head;
  std::string frame;  // the bytes of a frame not yet whole
  bool framed = true;
  bool whole = false;
  std::stop_source enough;
  std::stop_callback forward(stop, [&] { enough.request_stop(); });
  std::atomic<bool> timedOut = false;
  std::jthread bound([&](std::stop_token done) {
    if (SystemClock().sleepFor(kLogReadBound, done)) {
      timedOut = true;
      enough.request_stop();
    }
  });
  auto read = engine.sendStreaming(
      logs,
      [&](std::string_view piece) {
        if (whole) return;
        frame += piece;
        if (framed) {
          auto took = takeFrames(frame, head.text);
          framed = took.has_value();
          if (took) frame.erase(0, *took);
        }
        if (!framed) {
          head.text += frame;
          frame.clear();
        }
        if (size_t mark = head.text.find(kServingMark); mark != std::string::npos) {
          if (size_t end = head.text.find('\n', mark); end != std::string::npos) head.text.resize(end + 1);
          head.served = whole = true;
        } else if (head.text.size() >= kHeadCap) {
          head.text.resize(kHeadCap);
          whole = true;
        }
        if (whole) enough.request_stop();
      },
      enough.get_token());
  bound.request_stop();
  // Cut short by this reader once it had the head.
  if (whole) return head;
  if (timedOut) return fail(fmt::format("read proxy logs: no answer in {}s", kLogReadBound.count()));
  if (!read) return fail(wrap("read proxy logs", read.error()));
  if (read->status != 200) {
    return fail(container::engineAnswer(fmt::format("read proxy logs {}: {}", read->status, head.text)));
  }
  return head;
}

Result<ProxyStart> startOf(container::EngineClient& engine, const ordered_json& inspection, std::stop_token stop) {
  const bool failed = stoppedByFailure(inspection);
  const auto state = inspection.find("State");
  const bool stated = state != inspection.end() && state->is_object();
  const int exitCode = stated ? state->value("ExitCode", 0) : 0;
  // The current start's lines alone: a run before it may have served, or
  // refused another file.
  const auto since = logsSince(stated ? state->value("StartedAt", "") : "");
  if (!since) {
    if (!failed) return ProxyStart{ProxyStart::State::pending, "", true};
    return ProxyStart{ProxyStart::State::refused,
                      fmt::format("the proxy stopped with status {}; its log was not read, as the engine gave no "
                                  "time of its start",
                                  exitCode),
                      true};
  }
  auto head = readStartHead(engine, *since, std::move(stop));
  if (!head) return fail(head.error());
  // One that failed after it served had taken its configuration.
  if (failed && !head->served) {
    if (auto line = caddyFirstErrorLine(head->text)) return ProxyStart{ProxyStart::State::refused, *line};
    return ProxyStart{ProxyStart::State::refused,
                      fmt::format("the proxy stopped with status {} and logged no error", exitCode)};
  }
  return ProxyStart{head->served && !failed ? ProxyStart::State::serving : ProxyStart::State::pending, ""};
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

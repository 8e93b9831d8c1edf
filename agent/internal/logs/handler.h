#pragma once
// The cloud's log requests: "agent:logs_request" is answered with
// "agent:logs_response" carrying an instance's recent log lines or the
// reason there are none. Served inline on the websocket reader, within a
// fresh 15 s deadline.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/logging/logger.h"
#include "agent/internal/logs/fetcher.h"
#include "common/error.h"

namespace tessal::logs {

inline constexpr std::chrono::seconds kRequestDeadline{15};

class Handler {
 public:
  // Sends one event with one argument; fails while there is no session.
  using Emit = std::function<Status(std::string_view event, nlohmann::ordered_json arg)>;

  // `stop` ends a request early (the agent is shutting down).
  Handler(Fetcher fetcher, Emit emit, logging::Logger log, std::stop_token stop = {})
      : fetcher_(std::move(fetcher)), emit_(std::move(emit)), log_(std::move(log)), stop_(std::move(stop)) {}

  // Registers handle() for "agent:logs_request" on a client with
  // On(event, handler). The handler must outlive the client's use of it.
  template <class Client>
  void Register(Client& client) {
    client.On("agent:logs_request", [this](const std::vector<std::string>& args) { handle(args); });
  }

  // One request; `args` are the event's arguments as raw JSON texts.
  void handle(const std::vector<std::string>& args) const;

  // The tail a request gets: its own within 1..5000, 200 when absent or
  // below 1, 5000 above.
  static int tailFor(std::optional<int64_t> asked);

 private:
  void reply(const std::string& requestId, const Result<Data>& result) const;

  Fetcher fetcher_;
  Emit emit_;
  logging::Logger log_;
  std::stop_token stop_;
};

}  // namespace tessal::logs

#pragma once
// The token the agent authenticates to the cloud with. At start-up the
// one-time install token from agent.yml is exchanged for a long-lived device
// token (POST <server url>/auth/rpi-device), unless a device token is
// already stored: a stored token always wins until the store is reset.
//
// Tokens travel only over https or to a loopback host ("localhost",
// "127.0.0.1", "::1"); to any other http address the exchange fails without
// sending anything, like any failed request.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/config/config.h"
#include "agent/internal/enckey/meta_store.h"
#include "agent/internal/logging/logger.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::bootstrap {

// The configuration lacks the server URL, the device id or the install token.
inline constexpr Sentinel ErrSkipped{"bootstrap skipped"};

// Metadata keys written by the exchange.
inline constexpr const char* kDeviceJWTMeta = "device_jwt";
inline constexpr const char* kStateMeta = "bootstrap_state";
inline constexpr const char* kBootstrappedAtMeta = "bootstrapped_at";

struct Token {
  std::string JWT;        // the device token, stored or just obtained
  std::string Bootstrap;  // the install token, kept when no device token could be had

  // JWT when set, else Bootstrap. Empty means the cloud link does not run.
  const std::string& Effective() const { return JWT.empty() ? Bootstrap : JWT; }
};

// What Run gives: a token, an error, both or neither.
//   stored or new device token          {JWT}, no error
//   request failed, refused, bad answer {Bootstrap}, "rpi-device: ...", "decode response: ..."
//   configuration incomplete            {} (empty), ErrSkipped
//   metadata unreadable, URL unusable,
//   device token not stored             no token, "read device_jwt: ...", "build request: ...",
//                                       "persist device_jwt|bootstrap_state|bootstrapped_at: ..."
struct Outcome {
  std::optional<Token> token;
  std::optional<Error> error;
};

struct Options {
  std::chrono::milliseconds timeout{15000};
};

// Runs once at start-up. On success clears cfg.server.AuthToken (the install
// token is spent). Never logs a token.
[[nodiscard]] Outcome Run(std::stop_token stop, const logging::Logger& log, enckey::MetaStore& meta,
                          config::Config& cfg, std::string_view agentVersion, const Clock& clock,
                          const Options& options = {});

}  // namespace tessal::bootstrap

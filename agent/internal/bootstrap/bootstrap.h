#pragma once
// The token the agent authenticates to the cloud with. At start-up the
// one-time install token from agent.yml is exchanged for a long-lived device
// token (POST <server url>/auth/rpi-device), unless a device token for the
// configured device is already stored.
//
// A device token is stored with the device it was issued for, and used for
// no other: when agent.yml names another device (the computer was set up
// again, or for another account), the stored token is dropped and the new
// install token exchanged. A token stored without its device (by an agent
// that did not record it) cannot be shown to be this device's and is
// dropped the same way.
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
inline constexpr const char* kDeviceJWTDeviceMeta = "device_jwt_device_id";  // the device it was issued for
inline constexpr const char* kStateMeta = "bootstrap_state";
inline constexpr const char* kBootstrappedAtMeta = "bootstrapped_at";

struct Token {
  std::string JWT;        // the device token, stored or just obtained
  std::string Bootstrap;  // the install token, kept when no device token could be had

  // JWT when set, else Bootstrap. Empty means the cloud link does not run.
  const std::string& Effective() const { return JWT.empty() ? Bootstrap : JWT; }
};

// What Run gives: a token, an error, both or neither.
//   device token stored for the configured
//   device, or new device token         {JWT}, no error
//   request failed, refused, bad answer {Bootstrap}, "rpi-device: ...", "decode response: ..."
//   configuration incomplete            {} (empty), ErrSkipped
//   metadata unreadable, another device's
//   token not dropped, URL unusable,    no token, "read device_jwt|device_jwt_device_id: ...",
//   device token not stored             "drop device_jwt: ...", "build request: ...",
//                                       "persist device_jwt|device_jwt_device_id|bootstrap_state|bootstrapped_at: ..."
struct Outcome {
  std::optional<Token> token;
  std::optional<Error> error;
};

struct Options {
  std::chrono::milliseconds timeout{15000};
};

// Stores a device token with the device it was issued for: the token first,
// so that a failure between the two writes leaves a token that is not taken
// for this device's rather than another device's token under this device.
[[nodiscard]] Status StoreDeviceToken(enckey::MetaStore& meta, const std::string& token, const std::string& deviceID);

// Runs once at start-up. On success clears cfg.server.AuthToken (the install
// token is spent). Never logs a token.
[[nodiscard]] Outcome Run(std::stop_token stop, const logging::Logger& log, enckey::MetaStore& meta,
                          config::Config& cfg, std::string_view agentVersion, const Clock& clock,
                          const Options& options = {});

}  // namespace tessal::bootstrap

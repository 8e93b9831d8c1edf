#pragma once
// Trades a refresh token for a new session at the authentication server:
// POST "<base>/auth/v1/token?grant_type=refresh_token" with {"refresh_token"},
// "Content-Type: application/json" and "apikey: <anon key>", no bearer and
// no "Accept". An empty anon key fails with notConfigured before any
// request.
//
// Refusals carry the server's message: the first non-empty string of
// "error_description", "msg", "message", "error"; else "Sign-in failed —
// wrong email or password." for 400/401, else "Server error (HTTP n).".
// A 400/401 whose "error_code" begins "refresh_token_", or whose "error"
// is "invalid_grant", is refreshTokenRevoked: only a new sign-in helps.

#include <QString>
#include <chrono>
#include <expected>
#include <string>

#include "Auth/session.h"
#include "Config/app_config.h"
#include "Models/cloud_transport.h"

namespace tessal::app {

struct AuthError {
  enum class Kind { server, network, refreshTokenRevoked, notConfigured };
  Kind kind;
  QString message;  // all but notConfigured

  QString description() const;
  bool operator==(const AuthError&) const = default;
};

class SupabaseAuthClient {
 public:
  // transport must outlive the client's calls.
  SupabaseAuthClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<std::expected<Session, AuthError>> refresh(std::string refreshToken) const;

  // notConfigured when the anon key is empty.
  [[nodiscard]] static std::expected<CloudRequest, AuthError> refreshRequest(const AppConfig& config,
                                                                             const std::string& refreshToken);
  static std::expected<Session, AuthError> refreshOutcome(const CloudOutcome& outcome,
                                                          std::chrono::system_clock::time_point now);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

#pragma once
// The signed-in state: the answer of the sign-in's code exchange and of a
// token refresh, and the record the app keeps across restarts.
//
// Decoding (the same for all three): "access_token" and "refresh_token"
// required strings; "user" a required object with the string "id" and an
// optional string "email"; "expires_at" seconds since 1970 (fractions
// allowed), else now + "expires_in" seconds, else now + 3600 s. Keys match
// exactly (Core/strict_json.h); a key of another type fails the decode.
// Encoding writes exactly "access_token", "refresh_token", "expires_at" (a
// number) and "user" ("email" only when present), never "expires_in", so a
// stored record keeps its absolute expiry.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::app {

struct AuthUser {
  std::string id;
  std::optional<std::string> email;

  bool operator==(const AuthUser&) const = default;
};

struct Session {
  std::string accessToken;
  std::string refreshToken;
  std::chrono::system_clock::time_point expiresAt;
  AuthUser user;

  bool operator==(const Session&) const = default;
};

// now: the moment of decoding, for "expires_in". Times outside what the
// clock can hold (beyond the year 2262) fail the decode.
[[nodiscard]] Result<Session> decodeSession(const nlohmann::ordered_json& json,
                                            std::chrono::system_clock::time_point now);
// The same from JSON text.
[[nodiscard]] Result<Session> parseSession(std::string_view text, std::chrono::system_clock::time_point now);
std::string encodeSession(const Session& session);

}  // namespace tessal::app

/*
 * Turns a session JSON object into a Session and back. Decoding fetches and type-checks every
 * field through the strict JSON helpers before it fills anything. It then turns the expiry into an
 * absolute time, from "expires_at" when present, else from "now" plus "expires_in" or a default.
 * Encoding always writes the absolute time, so a record read back later does not depend on when it
 * was read.
 */
#include "Auth/session.h"

#include <cmath>

#include "Core/strict_json.h"
#include "common/json.h"

namespace tessal::app {

namespace {

using Clock = std::chrono::system_clock;

// Seconds as a clock duration, when the clock can hold them.
std::optional<Clock::duration> secondsToDuration(double seconds) {
  constexpr double kLimit = 9.2e9;  // about 292 years of nanoseconds
  // NaN, infinities and magnitudes past kLimit are refused before the cast, because converting an
  // out-of-range double to the clock's integer count is undefined. Negative values within range
  // pass.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) return std::nullopt;
  // 120.0 becomes 120 s in clock ticks, and a fraction such as 0.25 s is kept to the clock's
  // resolution.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Each check returns the first failing key's error. The session is filled only once every field
// has passed, so a failure never yields a partial Session.
Result<Session> decodeSession(const nlohmann::ordered_json& json, Clock::time_point now) {
  if (!json.is_object()) return fail(Error("session: expected object"));
  Session session;
  auto access = strict::string(json, "access_token");
  if (!access) return std::unexpected(access.error());
  auto refresh = strict::string(json, "refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  auto user = strict::object(json, "user");
  if (!user) return std::unexpected(user.error());
  auto id = strict::string(**user, "id");
  if (!id) return std::unexpected(id.error());
  auto email = strict::optString(**user, "email");
  if (!email) return std::unexpected(email.error());
  auto expiresAt = strict::optNumber(json, "expires_at");
  if (!expiresAt) return std::unexpected(expiresAt.error());

  // A null "expires_at" counts as absent, as the tests show. When "expires_at" is present,
  // "expires_in" is never read, so a wrongly typed "expires_in" beside it does not fail the
  // decode.
  if (*expiresAt) {
    auto since1970 = secondsToDuration(**expiresAt);
    if (!since1970) return fail(Error("key \"expires_at\": out of range"));
    session.expiresAt = Clock::time_point(*since1970);
  } else {
    auto expiresIn = strict::optNumber(json, "expires_in");
    if (!expiresIn) return std::unexpected(expiresIn.error());
    // With neither key, the lifetime is 3600 s. With now at T and "expires_in" 120, the expiry is
    // T + 120 s.
    auto lifetime = secondsToDuration(expiresIn->value_or(3600));
    if (!lifetime) return fail(Error("key \"expires_in\": out of range"));
    session.expiresAt = now + *lifetime;
  }
  session.accessToken = std::move(*access);
  session.refreshToken = std::move(*refresh);
  session.user = AuthUser{std::move(*id), std::move(*email)};
  return session;
}

Result<Session> parseSession(std::string_view text, Clock::time_point now) {
  auto json = strict::parseObject(text);
  if (!json) return std::unexpected(json.error());
  return decodeSession(*json, now);
}

// ordered_json keeps insertion order, so the keys always come out as access_token, refresh_token,
// expires_at, user.
std::string encodeSession(const Session& session) {
  nlohmann::ordered_json user = {{"id", session.user.id}};
  if (session.user.email) user["email"] = *session.user.email;
  nlohmann::ordered_json out;
  out["access_token"] = session.accessToken;
  out["refresh_token"] = session.refreshToken;
  // Seconds since the epoch as a double, which keeps roughly microsecond precision for present-day
  // times, the tolerance the tests allow.
  out["expires_at"] = std::chrono::duration<double>(session.expiresAt.time_since_epoch()).count();
  out["user"] = std::move(user);
  return json::encode(out);
}

}  // namespace tessal::app

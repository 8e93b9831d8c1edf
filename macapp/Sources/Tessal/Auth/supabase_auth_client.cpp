/*
 * Builds and interprets the refresh-token request for the authentication server. refreshRequest
 * checks the anon key and builds the POST. refresh sends it through the transport and awaits the
 * answer. refreshOutcome then maps the reply: transport and non-HTTP failures become network
 * errors. A non-2xx status becomes a server or revoked-token error, with a message taken from the
 * body. A 2xx body is decoded as a session, with the expiry counted from the time the answer
 * arrived.
 */
#include "Auth/supabase_auth_client.h"

#include "Models/cloud_request.h"
#include "Core/user_text.h"

namespace tessal::app {

namespace {

using Json = nlohmann::ordered_json;

// A string member with at least one character.
std::optional<std::string> nonEmptyString(const Json& object, const char* key) {
  // An empty string counts as missing, so the caller moves on to the next key.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// With {"error_description":"","msg":"bad request"}, the empty first key is skipped and "bad
// request" is returned. A body that is not a JSON object goes straight to the status-based text.
QString extractError(const QByteArray& body, int status) {
  auto json = parseBody(body);
  if (json && json->is_object()) {
    for (const char* key : {"error_description", "msg", "message", "error"}) {
      if (auto text = nonEmptyString(*json, key)) return QString::fromStdString(*text);
    }
  }
  if (status == 400 || status == 401) return userText("Sign-in failed — wrong email or password.");
  return userText("Server error (HTTP %1).").arg(status);
}

bool isRevokedRefreshToken(const QByteArray& body, int status) {
  // Only 400 and 401 can mean a revoked token, so a 403 with "invalid_grant" stays a plain server
  // error.
  if (status != 400 && status != 401) return false;
  auto json = parseBody(body);
  if (!json || !json->is_object()) return false;
  auto code = json->find("error_code");
  // Any "error_code" starting with "refresh_token_" counts, for example "refresh_token_not_found"
  // or "refresh_token_already_used".
  if (code != json->end() && code->is_string() && code->get_ref<const std::string&>().starts_with("refresh_token_")) {
    return true;
  }
  auto error = json->find("error");
  return error != json->end() && error->is_string() && error->get_ref<const std::string&>() == "invalid_grant";
}

}  // namespace

QString AuthError::description() const {
  // notConfigured carries no message, so its text is fixed here.
  if (kind == Kind::notConfigured) {
    return userText("No Supabase anon key configured. See README / config.example.json.");
  }
  return message;
}

std::expected<CloudRequest, AuthError> SupabaseAuthClient::refreshRequest(const AppConfig& config,
                                                                          const std::string& refreshToken) {
  // Checked first, so a missing key fails before any address is built or anything is sent.
  if (config.supabaseAnonKey.isEmpty()) return std::unexpected(AuthError{AuthError::Kind::notConfigured, {}});
  auto url = cloudAddress(config.apiBaseURL, {"auth", "v1", "token"}, {{"grant_type", "refresh_token"}});
  // An address that cannot be built is reported as a network error carrying that error's message.
  if (!url) return std::unexpected(AuthError{AuthError::Kind::network, QString::fromStdString(url.error().message())});
  CloudRequest request{.method = "POST", .url = *url};
  setJsonBody(request, {{"refresh_token", refreshToken}});
  // The key is sent exactly as configured, without trimming, as the test with surrounding spaces
  // shows.
  request.headers.emplace_back("apikey", config.supabaseAnonKey.toUtf8());
  return request;
}

std::expected<Session, AuthError> SupabaseAuthClient::refreshOutcome(const CloudOutcome& outcome,
                                                                     std::chrono::system_clock::time_point now) {
  using Kind = AuthError::Kind;
  switch (outcome.kind) {
    case CloudOutcome::Kind::transportFailure: return std::unexpected(AuthError{Kind::network, outcome.failure});
    case CloudOutcome::Kind::notHttp:
      return std::unexpected(AuthError{Kind::network, userText("Invalid server response.")});
    case CloudOutcome::Kind::answered: break;
  }
  // Any 2xx counts as success. The message and the revoked flag are worked out separately, so a
  // revoked token still shows the server's own text.
  if (outcome.status < 200 || outcome.status > 299) {
    QString message = extractError(outcome.body, outcome.status);
    bool revoked = isRevokedRefreshToken(outcome.body, outcome.status);
    return std::unexpected(AuthError{revoked ? Kind::refreshTokenRevoked : Kind::server, message});
  }
  // The body bytes are viewed in place as text. Any decode failure becomes a server error that
  // names the status.
  auto session = parseSession(std::string_view(outcome.body.constData(), outcome.body.size()), now);
  if (!session) {
    return std::unexpected(
        AuthError{Kind::server, userText("Couldn't read the server response (%1).").arg(outcome.status)});
  }
  return std::move(*session);
}

// The refresh token is taken by value, so the coroutine frame owns it across the await.
Task<std::expected<Session, AuthError>> SupabaseAuthClient::refresh(std::string refreshToken) const {
  auto request = refreshRequest(config_, refreshToken);
  if (!request) co_return std::unexpected(request.error());
  Task<CloudOutcome> sent = transport_.send(std::move(*request));
  CloudOutcome outcome = co_await sent;
  // now is read after the answer arrives, so "expires_in" counts from the reply, not from the
  // send.
  co_return refreshOutcome(outcome, std::chrono::system_clock::now());
}

}  // namespace tessal::app

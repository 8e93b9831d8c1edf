/*
 * Turns cloud answers into ApiError values and user text: acceptedBody sorts an outcome by
 * transport kind, lets forStatus map 401 and 403, then rejects every other status outside 200 to
 * 299, and serverMessage pulls a message from a JSON error body for the 403 text.
 */
#include "Models/api_error.h"

#include "Core/user_text.h"
#include "common/json.h"

namespace tessal::app {

QString ApiError::description() const {
  switch (kind) {
    case Kind::forbidden:
    case Kind::network: return message;
    // For example, status 502 gives "Server error (HTTP 502).".
    case Kind::server: return userText("Server error (HTTP %1).").arg(status);
    case Kind::unauthorized: return userText("Your session expired — please sign in again.");
    case Kind::decode: return userText("Couldn't read the server response.");
  }
  return {};
}

std::optional<QString> ApiError::serverMessage(const QByteArray& body, EmptyText empty) {
  auto json = json::parse(std::string_view(body.constData(), body.size()));
  // A body that is not JSON, or is JSON but not an object, gives none, so the caller falls back to
  // its own text.
  if (!json || !json->is_object()) return std::nullopt;
  auto text = [](const nlohmann::ordered_json& v) { return QString::fromStdString(v.get<std::string>()); };
  auto usable = [empty](const nlohmann::ordered_json& v) {
    return v.is_string() && (empty == EmptyText::counts || !v.get_ref<const std::string&>().empty());
  };
  auto message = json->find("message");
  if (message != json->end()) {
    if (usable(*message)) return text(*message);
    // The array's first element is returned without the emptiness check, so {"message": ["", "x"]}
    // gives "".
    if (message->is_array() && !message->empty() &&
        std::all_of(message->begin(), message->end(), [](const auto& e) { return e.is_string(); })) {
      return text(message->front());
    }
  }
  auto error = json->find("error");
  // Reached when "message" is absent or unusable: {"message": "", "error": "denied"} gives
  // "denied" with skipped, but "" with counts.
  if (error != json->end() && usable(*error)) return text(*error);
  return std::nullopt;
}

std::optional<ApiError> ApiError::forStatus(int status, const QByteArray& body) {
  if (status == 401) return unauthorized();
  if (status == 403) {
    return forbidden(serverMessage(body).value_or(userText("This is not allowed for your account.")));
  }
  return std::nullopt;
}

ApiResult<QByteArray> acceptedBody(const CloudOutcome& outcome) {
  switch (outcome.kind) {
    case CloudOutcome::Kind::transportFailure: return std::unexpected(ApiError::network(outcome.failure));
    case CloudOutcome::Kind::notHttp: return std::unexpected(ApiError::network(userText("Invalid response.")));
    case CloudOutcome::Kind::answered: break;
  }
  // Runs before the range check so 401 and 403 become unauthorized and forbidden rather than
  // server; 404 then gives server(404), and any 2xx returns its body, even an empty one.
  if (auto error = ApiError::forStatus(outcome.status, outcome.body)) return std::unexpected(*error);
  if (outcome.status < 200 || outcome.status > 299) return std::unexpected(ApiError::server(outcome.status));
  return outcome.body;
}

}  // namespace tessal::app

#include "Models/ssh_key_client.h"

#include "Models/cloud_request.h"
#include "Models/strict_json.h"
#include "Models/user_text.h"

namespace tessal::app {

namespace {

struct KeyAnswer {
  std::optional<std::string> publicKey, name, message;
};

Result<KeyAnswer> decodeKeyAnswer(const QByteArray& body) {
  auto json = parseBody(body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail("expected object");
  KeyAnswer answer;
  for (auto [key, field] : {std::pair{"public_key", &KeyAnswer::publicKey}, {"name", &KeyAnswer::name},
                            {"message", &KeyAnswer::message}}) {
    auto value = strict::optString(*json, key);
    if (!value) return std::unexpected(value.error());
    answer.*field = std::move(*value);
  }
  return answer;
}

}  // namespace

std::expected<std::optional<DefaultPublicKey>, KeyFetchError> SshKeyClient::keyOutcome(const CloudOutcome& outcome) {
  using Kind = KeyFetchError::Kind;
  if (outcome.kind == CloudOutcome::Kind::transportFailure) {
    return std::unexpected(KeyFetchError{Kind::transport, ApiError::decode(), outcome.failure});
  }
  if (outcome.kind == CloudOutcome::Kind::notHttp || outcome.status < 200 || outcome.status > 299) {
    return std::unexpected(KeyFetchError{Kind::api, ApiError::network(userText("Couldn't fetch the key."))});
  }
  auto answer = decodeKeyAnswer(outcome.body);
  if (!answer) {
    return std::unexpected(KeyFetchError{
        Kind::decoding, ApiError::decode(),
        userText("The data couldn't be read because it isn't in the correct format.")});
  }
  if (!answer->publicKey || answer->publicKey->empty()) return std::nullopt;
  return DefaultPublicKey{std::move(*answer->publicKey), std::move(answer->name)};
}

Task<std::expected<std::optional<DefaultPublicKey>, KeyFetchError>> SshKeyClient::defaultPublicKey(
    std::string accessToken) const {
  Task<CloudOutcome> sent = sendBuilt(
      transport_, bearerRequest("GET", config_.apiBaseURL, {"ssh-keys", "default", "public"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return keyOutcome(outcome);
}

}  // namespace tessal::app

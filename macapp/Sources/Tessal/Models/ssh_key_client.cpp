/*
 * Fetches the account's default public key and classifies the reply itself instead of through
 * classifyRead. defaultPublicKey sends a bearer GET and awaits it, then keyOutcome turns the
 * outcome into a transport, api or decoding KeyFetchError, a key, or no key. decodeKeyAnswer reads
 * the body as an object of optional strings.
 */
#include "Models/ssh_key_client.h"

#include "Models/cloud_request.h"
#include "Core/strict_json.h"
#include "Core/user_text.h"

namespace tessal::app {

namespace {

using Answer = SshKeyClient::DefaultPublicKey;

Result<Answer> decodeKeyAnswer(const QByteArray& body) {
  auto json = parseBody(body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail("expected object");
  Answer answer;
  auto read = strict::optStrings(
      *json, answer, {{"public_key", &Answer::public_key}, {"name", &Answer::name}, {"message", &Answer::message}});
  if (!read) return std::unexpected(read.error());
  return answer;
}

}  // namespace

std::expected<std::optional<SshKeyClient::PublicKey>, KeyFetchError> SshKeyClient::keyOutcome(const CloudOutcome& outcome) {
  using Kind = KeyFetchError::Kind;
  // The api member keeps its default here, and description() returns the transport's own failure
  // text.
  if (outcome.kind == CloudOutcome::Kind::transportFailure) {
    return std::unexpected(KeyFetchError{Kind::transport, ApiError::decode(), outcome.failure});
  }
  // This is checked before the body is read, so a "message" in a 403 body never reaches the user.
  if (outcome.kind == CloudOutcome::Kind::notHttp || outcome.status < 200 || outcome.status > 299) {
    return std::unexpected(KeyFetchError{Kind::api, ApiError::network(userText("Couldn't fetch the key."))});
  }
  auto answer = decodeKeyAnswer(outcome.body);
  // The decoder's own error text is dropped in favour of the fixed user text.
  if (!answer) {
    return std::unexpected(KeyFetchError{
        Kind::decoding, ApiError::decode(),
        userText("The data couldn't be read because it isn't in the correct format.")});
  }
  // An empty or missing key is a success with no key (nullopt), not an error, and "message" is
  // discarded.
  if (!answer->public_key || answer->public_key->empty()) return std::nullopt;
  return PublicKey{std::move(*answer->public_key), std::move(answer->name)};
}

Task<std::expected<std::optional<SshKeyClient::PublicKey>, KeyFetchError>> SshKeyClient::defaultPublicKey(
    std::string accessToken) const {
  Task<CloudOutcome> sent = sendBuilt(
      transport_, bearerRequest("GET", config_.apiBaseURL, {"ssh-keys", "default", "public"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return keyOutcome(outcome);
}

}  // namespace tessal::app

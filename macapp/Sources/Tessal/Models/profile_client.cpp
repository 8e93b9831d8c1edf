/*
 * Turns the account-profile reply into a Profile. profile() sends a bearer GET and awaits it, then
 * profileOutcome hands the outcome to classifyRead, which calls the decoder only for bodies it
 * accepts. Tests show that a missing or null "uiMode" gives an empty Profile and that a number
 * fails as ApiError::decode.
 */
#include "Models/profile_client.h"

#include "Models/cloud_request.h"
#include "Core/strict_json.h"

namespace tessal::app {

ApiResult<ProfileClient::Profile> ProfileClient::profileOutcome(const CloudOutcome& outcome) {
  return classifyRead(outcome, [](const QByteArray& body) -> Result<Profile> {
    auto json = parseBody(body);
    if (!json) return std::unexpected(json.error());
    if (!json->is_object()) return fail("profile: expected object");
    auto uiMode = strict::optString(*json, "uiMode");
    if (!uiMode) return std::unexpected(uiMode.error());
    return Profile{std::move(*uiMode)};
  });
}

Task<ApiResult<ProfileClient::Profile>> ProfileClient::profile(std::string accessToken) const {
  Task<CloudOutcome> sent =
      sendBuilt(transport_, bearerRequest("GET", config_.apiBaseURL, {"auth", "profile"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return profileOutcome(outcome);
}

}  // namespace tessal::app

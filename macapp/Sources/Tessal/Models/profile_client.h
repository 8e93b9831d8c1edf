#pragma once
// The account profile: GET "auth/profile" under the common rules
// (Models/api_error.h). Of it the app reads the preferred interface mode.

#include <optional>
#include <string>

#include "Config/app_config.h"
#include "Models/api_error.h"

namespace tessal::app {

class ProfileClient {
 public:
  struct Profile {
    std::optional<std::string> uiMode;  // "uiMode"; a non-string fails the decode

    bool operator==(const Profile&) const = default;
  };

  // transport must outlive the client's calls.
  ProfileClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<ApiResult<Profile>> profile(std::string accessToken) const;

  static ApiResult<Profile> profileOutcome(const CloudOutcome& outcome);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

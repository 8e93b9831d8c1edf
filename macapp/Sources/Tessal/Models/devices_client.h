#pragma once
// Lists the account's devices: GET "devices" under the common rules
// (Models/api_error.h); the answer is a JSON array of Device, one bad
// element failing the whole list (decode).

#include <string>
#include <vector>

#include "Config/app_config.h"
#include "Models/api_error.h"
#include "Models/device.h"

namespace tessal::app {

class DevicesClient {
 public:
  // transport must outlive the client's calls.
  DevicesClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<ApiResult<std::vector<Device>>> list(std::string accessToken) const;

  [[nodiscard]] static Result<CloudRequest> listRequest(const AppConfig& config, const std::string& accessToken);
  static ApiResult<std::vector<Device>> listOutcome(const CloudOutcome& outcome);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

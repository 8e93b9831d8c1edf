#pragma once
// What the cloud knows of this device's hosting: GET
// "devices/<id>/v2/instances" and "devices/<id>/v2/domains" under the
// common rules (Models/api_error.h), each a JSON array decoded strictly;
// one bad record fails the whole answer (decode).

#include <string>
#include <vector>

#include "Config/app_config.h"
#include "Models/api_error.h"
#include "Models/hosting_domain.h"
#include "Models/hosting_instance.h"

namespace tessal::app {

class HostingClient {
 public:
  // transport must outlive the client's calls.
  HostingClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<ApiResult<std::vector<HostingInstance>>> instances(std::string deviceId, std::string accessToken) const;
  Task<ApiResult<std::vector<HostingDomain>>> domains(std::string deviceId, std::string accessToken) const;

  static ApiResult<std::vector<HostingInstance>> instancesOutcome(const CloudOutcome& outcome);
  static ApiResult<std::vector<HostingDomain>> domainsOutcome(const CloudOutcome& outcome);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

/*
 * Fetches a device's hosting instances and domains. Each call builds a bearer-authorised GET for
 * devices/<id>/v2/..., sends it on the shared transport, and hands the outcome to a static mapper
 * that applies the shared read classification and decodes the body as a JSON list with the
 * per-record decoder. The mappers are static so fixed outcomes can be checked without a transport.
 */
#include "Models/hosting_client.h"

#include "Models/cloud_request.h"

namespace tessal::app {

ApiResult<std::vector<HostingInstance>> HostingClient::instancesOutcome(const CloudOutcome& outcome) {
  return classifyRead(outcome,
                      [](const QByteArray& body) { return decodeList<HostingInstance>(body, decodeHostingInstance); });
}

ApiResult<std::vector<HostingDomain>> HostingClient::domainsOutcome(const CloudOutcome& outcome) {
  return classifyRead(outcome,
                      [](const QByteArray& body) { return decodeList<HostingDomain>(body, decodeHostingDomain); });
}

Task<ApiResult<std::vector<HostingInstance>>> HostingClient::instances(std::string deviceId,
                                                                       std::string accessToken) const {
  // The device id goes in as one path element, next to the fixed "devices", "v2" and "instances"
  // segments.
  Task<CloudOutcome> sent = sendBuilt(
      transport_, bearerRequest("GET", config_.apiBaseURL,
                                {"devices", QString::fromStdString(deviceId), "v2", "instances"}, accessToken));
  CloudOutcome outcome = co_await sent;
  // Mapping goes through the same static function tests call, so those tests cover this path.
  co_return instancesOutcome(outcome);
}

Task<ApiResult<std::vector<HostingDomain>>> HostingClient::domains(std::string deviceId,
                                                                   std::string accessToken) const {
  Task<CloudOutcome> sent = sendBuilt(
      transport_, bearerRequest("GET", config_.apiBaseURL,
                                {"devices", QString::fromStdString(deviceId), "v2", "domains"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return domainsOutcome(outcome);
}

}  // namespace tessal::app

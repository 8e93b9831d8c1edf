/*
 * Splits the device list into a pure request builder, a pure outcome classifier, and a coroutine
 * that joins them through the transport, so both ends can be tested without a network.
 */
#include "Models/devices_client.h"

#include "Models/cloud_request.h"

namespace tessal::app {

Result<CloudRequest> DevicesClient::listRequest(const AppConfig& config, const std::string& accessToken) {
  return bearerRequest("GET", config.apiBaseURL, {"devices"}, accessToken);
}

ApiResult<std::vector<Device>> DevicesClient::listOutcome(const CloudOutcome& outcome) {
  // Only a body that classifyRead accepts is decoded, and one element that decodeDevice rejects
  // fails the whole list.
  return classifyRead(outcome, [](const QByteArray& body) { return decodeList<Device>(body, decodeDevice); });
}

Task<ApiResult<std::vector<Device>>> DevicesClient::list(std::string accessToken) const {
  Task<CloudOutcome> sent = sendBuilt(transport_, listRequest(config_, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return listOutcome(outcome);
}

}  // namespace tessal::app

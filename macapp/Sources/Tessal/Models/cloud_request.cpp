/*
 * Builds the REST clients' common bearer requests and sends them. An address that cloudAddress
 * rejects comes back as an error result, and sendBuilt turns that error into a transport-failure
 * outcome without any network traffic.
 */
#include "Models/cloud_request.h"

#include "common/json.h"

namespace tessal::app {

Result<CloudRequest> bearerRequest(QByteArray method, const QUrl& base, const std::vector<QString>& components,
                                   const std::string& token) {
  auto url = cloudAddress(base, components);
  // The addressing error is passed on unchanged, so sendBuilt can show its message.
  if (!url) return std::unexpected(url.error());
  CloudRequest request;
  request.method = std::move(method);
  request.url = *url;
  request.headers = {{"Authorization", "Bearer " + QByteArray::fromStdString(token)},
                     {"Accept", "application/json"}};
  return request;
}

void setJsonBody(CloudRequest& request, const nlohmann::ordered_json& body) {
  // Appended after whatever headers the request already carries, such as Authorization and Accept
  // from bearerRequest.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = QByteArray::fromStdString(json::encode(body));
}

Task<CloudOutcome> sendBuilt(CloudTransport& transport, Result<CloudRequest> request) {
  if (!request) co_return CloudOutcome::transport(QString::fromStdString(request.error().message()));
  Task<CloudOutcome> sent = transport.send(std::move(*request));
  co_return co_await sent;
}

Result<nlohmann::ordered_json> parseBody(const QByteArray& body) {
  // Parses a view over the body's own bytes without copying them; the view is used only within
  // this call.
  return json::parse(std::string_view(body.constData(), static_cast<size_t>(body.size())));
}

}  // namespace tessal::app

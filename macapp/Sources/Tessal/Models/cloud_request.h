#pragma once
// Building blocks shared by the REST clients: the common request (bearer
// token, "Accept: application/json", optional JSON body), sending a request
// that could not even be addressed, and decoding answers strictly.

#include <QByteArray>
#include <QUrl>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Net/cloud_address.h"
#include "Models/cloud_transport.h"
#include "Core/strict_json.h"
#include "common/error.h"

namespace tessal::app {

// method to base + components with "Authorization: Bearer <token>" and
// "Accept: application/json".
[[nodiscard]] Result<CloudRequest> bearerRequest(QByteArray method, const QUrl& base,
                                                 const std::vector<QString>& components, const std::string& token);

// A body as JSON (compact) with "Content-Type: application/json".
void setJsonBody(CloudRequest& request, const nlohmann::ordered_json& body);

// Sends request; one that could not be built fails like a transport
// failure, with no request made.
Task<CloudOutcome> sendBuilt(CloudTransport& transport, Result<CloudRequest> request);

// A JSON array each of whose elements decodes; one bad element fails all.
template <class T, class DecodeOne>
Result<std::vector<T>> decodeList(const QByteArray& body, DecodeOne decodeOne);

[[nodiscard]] Result<nlohmann::ordered_json> parseBody(const QByteArray& body);

template <class T, class DecodeOne>
Result<std::vector<T>> decodeList(const QByteArray& body, DecodeOne decodeOne) {
  return strict::decodeList<T>(std::string_view(body.constData(), static_cast<size_t>(body.size())), decodeOne);
}

}  // namespace tessal::app

/*
 * Makes the enrollment calls for a Mac device: create it, get an install token, register a
 * WireGuard key with that token, set its state, report its model, and delete it. Each call builds
 * its request with rawRequest, sends it through sendRaw, and classifies the outcome with
 * rawOutcome, which reports statuses the common steps call server errors as network errors
 * instead. The accepted body is then dropped by done, or decoded into an id, a token or a
 * WGRegistration by decoded.
 */
#include "Models/enrollment_client.h"

#include "Models/cloud_request.h"
#include "Core/strict_json.h"
#include "Core/user_text.h"
#include "common/strconv.h"

namespace tessal::app {

namespace {

using Json = nlohmann::ordered_json;

// Accepts a JSON number or a decimal string with an optional sign, so both 51820 and "51820" give
// 51820. A missing key, another JSON type, or text that does not parse fails with the same
// message.
Result<int64_t> serverPortOf(const Json& json) {
  const Error bad("serverPort not int/string");
  auto it = json.find("serverPort");
  if (it == json.end()) return fail(bad);
  if (it->is_number()) {
    auto port = strict::optInteger<int64_t>(json, "serverPort");
    // A number that optInteger rejects, or that yields none, fails with the same message as any
    // other bad port.
    if (!port || !*port) return fail(bad);
    return **port;
  }
  if (!it->is_string()) return fail(bad);
  auto port = strconv::parseDecimal<int64_t>(it->get_ref<const std::string&>(), strconv::Sign::plusOrMinus);
  if (!port) return fail(bad);
  return *port;
}

// The string member key of an object answer.
Result<std::string> stringMember(const QByteArray& body, const char* key) {
  // A body that is not JSON fails here with the parse error.
  auto json = parseBody(body);
  if (!json) return std::unexpected(json.error());
  return strict::string(*json, key);
}

// The body is discarded, and only the error, if any, is passed on.
ApiResult<void> done(const ApiResult<QByteArray>& body) {
  if (!body) return std::unexpected(body.error());
  return {};
}

template <class T>
ApiResult<T> decoded(const ApiResult<QByteArray>& body, Result<T> (*decode)(const QByteArray&)) {
  if (!body) return std::unexpected(body.error());
  auto value = decode(*body);
  if (!value) return std::unexpected(ApiError::decode());
  return std::move(*value);
}

Result<std::string> createdId(const QByteArray& body) { return stringMember(body, "id"); }
Result<std::string> token(const QByteArray& body) { return stringMember(body, "token"); }

}  // namespace

Result<EnrollmentClient::WGRegistration> EnrollmentClient::parseWGRegistration(const QByteArray& body) {
  auto json = parseBody(body);
  if (!json) return std::unexpected(json.error());
  WGRegistration out;
  // The three string keys are required, and they are checked before the port.
  auto texts = strict::strings(*json, out, {{"ip", &WGRegistration::ip},
                                           {"serverPublicKey", &WGRegistration::serverPublicKey},
                                           {"serverEndpoint", &WGRegistration::serverEndpoint}});
  if (!texts) return std::unexpected(texts.error());
  auto port = serverPortOf(*json);
  if (!port) return std::unexpected(port.error());
  out.serverPort = *port;
  return out;
}

Result<CloudRequest> EnrollmentClient::rawRequest(const AppConfig& config, QByteArray method,
                                                  const std::vector<QString>& path, const Body& body,
                                                  const std::string& bearer, const Headers& headers) {
  auto request = bearerRequest(std::move(method), config.apiBaseURL, path, bearer);
  if (!request) return request;
  // Enrollment requests get 25 s instead of the default 20 s.
  request->timeout = std::chrono::seconds(25);
  // The caller's headers follow Authorization and Accept; a Content-Type, if any, comes after
  // them.
  request->headers.insert(request->headers.end(), headers.begin(), headers.end());
  // An empty map still sends "{}", as installToken does, while nullopt sends no body and no
  // Content-Type, as deleteDevice does.
  if (body) {
    Json object = Json::object();
    // std::map iterates its keys in sorted order and ordered_json keeps insertion order, so the
    // object's keys come out sorted: "mac", "name", "type" for a new device.
    for (const auto& [key, value] : *body) object[key] = value;
    setJsonBody(*request, object);
  }
  return request;
}

ApiResult<QByteArray> EnrollmentClient::rawOutcome(const CloudOutcome& outcome) {
  // The common steps, but a status they call server(n) is network here.
  auto body = acceptedBody(outcome);
  // Accepted bodies, and every error other than server, pass through unchanged.
  if (body || body.error().kind != ApiError::Kind::server) return body;
  auto message = ApiError::serverMessage(outcome.body, ApiError::EmptyText::counts);
  // With no message in the body, a 409 becomes the network error "Server error (HTTP 409).".
  return std::unexpected(ApiError::network(message.value_or(userText("Server error (HTTP %1).").arg(outcome.status))));
}

Task<CloudOutcome> EnrollmentClient::sendRaw(QByteArray method, const std::vector<QString>& path, const Body& body,
                                              const std::string& bearer, const Headers& headers) const {
  return sendBuilt(transport_, rawRequest(config_, std::move(method), path, body, bearer, headers));
}

Task<ApiResult<std::string>> EnrollmentClient::createMacDevice(std::string name, std::string hardwareId,
                                                               std::string accessToken) const {
  std::map<std::string, std::string> body{{"name", name}, {"type", "mac"}};
  // The "mac" key is sent only when a hardware id is known.
  if (!hardwareId.empty()) body["mac"] = hardwareId;
  Task<CloudOutcome> sent = sendRaw("POST", {"devices"}, body, accessToken, {{"X-Tessal-Client", "macapp"}});
  CloudOutcome outcome = co_await sent;
  co_return decoded(rawOutcome(outcome), createdId);
}

Task<ApiResult<std::string>> EnrollmentClient::installToken(std::string deviceId, std::string accessToken) const {
  Task<CloudOutcome> sent = sendRaw("POST", {"devices", QString::fromStdString(deviceId), "install-token"},
                                    std::map<std::string, std::string>{}, accessToken);
  CloudOutcome outcome = co_await sent;
  co_return decoded(rawOutcome(outcome), token);
}

Task<ApiResult<EnrollmentClient::WGRegistration>> EnrollmentClient::registerWireguard(std::string deviceId, std::string publicKey,
                                                                    std::string installToken) const {
  Task<CloudOutcome> sent = sendRaw("POST", {"wireguard", "devices", QString::fromStdString(deviceId), "register"},
                                    std::map<std::string, std::string>{{"publicKey", publicKey}}, installToken);
  CloudOutcome outcome = co_await sent;
  co_return decoded(rawOutcome(outcome), parseWGRegistration);
}

Task<ApiResult<void>> EnrollmentClient::setDeviceState(std::string deviceId, std::string state,
                                                       std::string accessToken) const {
  Task<CloudOutcome> sent = sendRaw("PATCH", {"devices", QString::fromStdString(deviceId), "state"},
                                    std::map<std::string, std::string>{{"state", state}}, accessToken);
  CloudOutcome outcome = co_await sent;
  co_return done(rawOutcome(outcome));
}

Task<ApiResult<void>> EnrollmentClient::reportModel(std::string deviceId, std::string model,
                                                    std::string accessToken) const {
  Task<CloudOutcome> sent = sendRaw("PUT", {"devices", QString::fromStdString(deviceId)},
                                    std::map<std::string, std::string>{{"model", model}}, accessToken);
  CloudOutcome outcome = co_await sent;
  co_return done(rawOutcome(outcome));
}

Task<ApiResult<void>> EnrollmentClient::deleteDevice(std::string deviceId, std::string accessToken) const {
  // No body at all: the request carries no Content-Type.
  Task<CloudOutcome> sent = sendRaw("DELETE", {"devices", QString::fromStdString(deviceId)}, std::nullopt, accessToken);
  CloudOutcome outcome = co_await sent;
  co_return done(rawOutcome(outcome));
}

}  // namespace tessal::app

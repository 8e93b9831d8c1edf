#pragma once
// Everything that creates or changes this Mac's device record in the cloud,
// through one raw request routine that differs from the common rules:
//   - time-out 25 s;
//   - headers "Authorization: Bearer …", "Accept: application/json", the
//     operation's extra headers, then "Content-Type: application/json" with
//     a JSON body only when the operation has one (the DELETE has neither);
//   - 401 unauthorized, 403 forbidden (common rule), 2xx the body, any other
//     status network with this client's server message (a "message" string,
//     even empty; else the first of a non-empty all-string "message" array;
//     else an "error" string, even empty) or "Server error (HTTP n).".
// Device ids are one path segment each (Net/cloud_address.h): an id
// from an answer or a file cannot send the token to another route.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Config/app_config.h"
#include "Models/api_error.h"

namespace tessal::app {

class EnrollmentClient {
 public:
  struct WGRegistration {
    std::string ip;
    std::string serverPublicKey;
    std::string serverEndpoint;
    int64_t serverPort = 0;

    bool operator==(const WGRegistration&) const = default;
  };

  // "serverPort" is a JSON integer, or a string of an optional sign and
  // decimal digits within 64 bits; anything else fails with
  // "serverPort not int/string".
  [[nodiscard]] static Result<WGRegistration> parseWGRegistration(const QByteArray& body);

  // transport must outlive the client's calls.
  EnrollmentClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  // The new device's id. hardwareId may be empty (then no "mac" member).
  Task<ApiResult<std::string>> createMacDevice(std::string name, std::string hardwareId,
                                               std::string accessToken) const;
  Task<ApiResult<std::string>> installToken(std::string deviceId, std::string accessToken) const;
  // Authorised by the install token, not the access token.
  Task<ApiResult<WGRegistration>> registerWireguard(std::string deviceId, std::string publicKey,
                                                    std::string installToken) const;
  Task<ApiResult<void>> setDeviceState(std::string deviceId, std::string state, std::string accessToken) const;
  Task<ApiResult<void>> reportModel(std::string deviceId, std::string model, std::string accessToken) const;
  Task<ApiResult<void>> deleteDevice(std::string deviceId, std::string accessToken) const;

  using Body = std::optional<std::map<std::string, std::string>>;
  [[nodiscard]] static Result<CloudRequest> rawRequest(const AppConfig& config, QByteArray method,
                                                       const std::vector<QString>& path, const Body& body,
                                                       const std::string& bearer, const Headers& headers = {});
  static ApiResult<QByteArray> rawOutcome(const CloudOutcome& outcome);

 private:
  // Starts the raw request (not a coroutine: its arguments may be
  // temporaries); the caller maps the outcome with rawOutcome.
  Task<CloudOutcome> sendRaw(QByteArray method, const std::vector<QString>& path, const Body& body,
                             const std::string& bearer, const Headers& headers = {}) const;

  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

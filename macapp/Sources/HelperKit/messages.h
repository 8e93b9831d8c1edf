#pragma once
// The request and reply records that pass between a caller and the helper,
// each travelling as one line of compact JSON.
//
// Writing: every required member, optional members only when set (never
// null), no line break anywhere. Reading: one JSON object, keys matched
// exactly, unknown keys ignored; a required member that is missing, null or
// of the wrong type, or an optional one of the wrong type, makes the whole
// message unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::helperkit {

struct TunnelConfig {
  std::string privateKeyBase64;     // standard base64 of 32 bytes
  std::string address;              // IPv4 address of the local tunnel interface
  std::string peerPublicKeyBase64;  // standard base64 of 32 bytes
  std::string endpointHost;
  int64_t endpointPort = 0;
  std::string allowedIPs;  // one network, address/prefix
  std::string gatewayIP;   // far end of the point-to-point interface
  std::string wireguardGoPath;
  std::string tunsealPath;
};

struct TunnelStatus {
  bool up = false;
  std::optional<std::string> interface;
  std::optional<int64_t> lastHandshakeSec;  // seconds since 1970, as wireguard-go reports it
  std::optional<int64_t> rxBytes;
  std::optional<int64_t> txBytes;
};

struct SystemStatus {
  int64_t protocolVersion = 0;
  std::string helperVersion;
  bool runningAsRoot = false;
  int32_t pid = 0;
  int64_t uptimeSeconds = 0;
  bool agentRunning = false;
  bool tunnelUp = false;
  bool vmRunning = false;
  int64_t containerCount = 0;
};

struct RPCRequest {
  std::string id;
  // A wire name, kept as text so an unknown name still reads as a request.
  std::string method;
  std::optional<TunnelConfig> tunnel;  // sent only with tunnelStart
};

// A reply carries exactly one of status, tunnel and error when built here;
// ok is true exactly when error is absent. Read from JSON, it holds what the
// line held.
class RPCResponse {
 public:
  RPCResponse(std::string id, SystemStatus status);
  RPCResponse(std::string id, TunnelStatus tunnel);
  RPCResponse(std::string id, std::string error);

  const std::string& id() const { return id_; }
  bool ok() const { return ok_; }
  const std::optional<SystemStatus>& status() const { return status_; }
  const std::optional<TunnelStatus>& tunnel() const { return tunnel_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  RPCResponse() = default;
  friend Result<RPCResponse> decodeResponse(std::string_view line);

  std::string id_;
  bool ok_ = false;
  std::optional<SystemStatus> status_;
  std::optional<TunnelStatus> tunnel_;
  std::optional<std::string> error_;
};

std::string encode(const RPCRequest& request);
std::string encode(const RPCResponse& response);
// The status as a JSON object, e.g. for printing it in another layout.
nlohmann::ordered_json toJson(const SystemStatus& status);

[[nodiscard]] Result<RPCRequest> decodeRequest(std::string_view line);
[[nodiscard]] Result<RPCResponse> decodeResponse(std::string_view line);

}  // namespace tessal::helperkit

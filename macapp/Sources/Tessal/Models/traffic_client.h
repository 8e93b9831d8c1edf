#pragma once
// This month's traffic of the device (GET "devices/<id>/traffic") and the
// account's plan allowance and use (GET "billing/usage"), under the common
// rules (Models/api_error.h), each one JSON object decoded strictly.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Config/app_config.h"
#include "Models/api_error.h"

namespace tessal::app {

// Counts are bytes. "total_rx" and "total_tx" are 0 when missing or null;
// a missing "total_bytes" is their sum, which saturates at the int64 limits
// instead of wrapping around.
struct DeviceTraffic {
  std::optional<std::string> deviceId;
  int64_t totalRx = 0;
  int64_t totalTx = 0;
  int64_t totalBytes = 0;
  std::optional<std::string> periodStart;  // as text
  std::optional<std::string> periodEnd;    // as text
  std::optional<std::string> error;        // a text the server may include

  bool operator==(const DeviceTraffic&) const = default;
};

// "plan", "usage" and "over_limit" must be objects; their members are 0 or
// false when missing or null. Gigabytes are decimal (10^9 bytes).
struct BillingUsage {
  struct Plan {
    double includedTrafficGb = 0;
    bool operator==(const Plan&) const = default;
  };
  struct Usage {
    double trafficGbMonth = 0;
    bool operator==(const Usage&) const = default;
  };
  struct OverLimit {
    bool traffic = false;
    bool operator==(const OverLimit&) const = default;
  };
  Plan plan;
  Usage usage;
  OverLimit overLimit;

  bool operator==(const BillingUsage&) const = default;
};

[[nodiscard]] Result<DeviceTraffic> decodeDeviceTraffic(const nlohmann::ordered_json& json);
[[nodiscard]] Result<BillingUsage> decodeBillingUsage(const nlohmann::ordered_json& json);

class TrafficClient {
 public:
  // transport must outlive the client's calls.
  TrafficClient(AppConfig config, CloudTransport& transport) : config_(std::move(config)), transport_(transport) {}

  Task<ApiResult<DeviceTraffic>> currentMonth(std::string deviceId, std::string accessToken) const;
  Task<ApiResult<BillingUsage>> billingUsage(std::string accessToken) const;

  static ApiResult<DeviceTraffic> trafficOutcome(const CloudOutcome& outcome);
  static ApiResult<BillingUsage> billingOutcome(const CloudOutcome& outcome);

 private:
  AppConfig config_;
  CloudTransport& transport_;
};

}  // namespace tessal::app

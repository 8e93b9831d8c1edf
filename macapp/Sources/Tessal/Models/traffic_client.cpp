/*
 * Decodes the device-traffic and billing-usage replies. Each public call sends a bearer GET,
 * awaits the CloudOutcome and passes it to a static outcome method. That method lets classifyRead
 * apply the common status rules and gives accepted bodies to decodeObject. decodeObject parses the
 * body and runs decodeDeviceTraffic or decodeBillingUsage. The decoders stop at the first field of
 * the wrong type, so one bad field fails the whole reply.
 */
#include "Models/traffic_client.h"


#include "Models/cloud_request.h"
#include "Core/strict_json.h"
#include "common/saturating.h"

namespace tessal::app {

namespace {

using Json = nlohmann::ordered_json;

// Decodes a body that must be one JSON object.
template <class T>
Result<T> decodeObject(const QByteArray& body, Result<T> (*decode)(const Json&)) {
  auto json = parseBody(body);
  // A body that isn't JSON fails here; the decoder checks for an object and reports its own
  // message.
  if (!json) return std::unexpected(json.error());
  return decode(*json);
}

}  // namespace

Result<DeviceTraffic> decodeDeviceTraffic(const Json& json) {
  if (!json.is_object()) return fail("traffic: expected object");
  DeviceTraffic out;
  auto texts = strict::optStrings(json, out, {{"device_id", &DeviceTraffic::deviceId},
                                              {"period_start", &DeviceTraffic::periodStart},
                                              {"period_end", &DeviceTraffic::periodEnd},
                                              {"error", &DeviceTraffic::error}});
  if (!texts) return std::unexpected(texts.error());
  // Strings, fractions such as 1.5, and values past int64 such as 9223372036854775808 fail here.
  // Null or missing gives an empty optional.
  auto rx = strict::optInteger<int64_t>(json, "total_rx");
  if (!rx) return std::unexpected(rx.error());
  auto tx = strict::optInteger<int64_t>(json, "total_tx");
  if (!tx) return std::unexpected(tx.error());
  auto total = strict::optInteger<int64_t>(json, "total_bytes");
  if (!total) return std::unexpected(total.error());
  out.totalRx = rx->value_or(0);
  out.totalTx = tx->value_or(0);
  // An explicit "total_bytes" wins even when it disagrees: rx 5, tx 7, total 3 gives 3. Without
  // it, rx 5 and tx 7 give 12, and kMax plus 1 stays kMax instead of wrapping.
  out.totalBytes = total->has_value() ? **total : saturatingAdd(out.totalRx, out.totalTx);
  return out;
}

Result<BillingUsage> decodeBillingUsage(const Json& json) {
  if (!json.is_object()) return fail("billing usage: expected object");
  // A missing or null "plan", "usage" or "over_limit" fails the decode, unlike the members inside
  // them, which default to 0 or false.
  auto plan = strict::object(json, "plan");
  if (!plan) return std::unexpected(plan.error());
  auto usage = strict::object(json, "usage");
  if (!usage) return std::unexpected(usage.error());
  auto overLimit = strict::object(json, "over_limit");
  if (!overLimit) return std::unexpected(overLimit.error());
  auto included = strict::optNumber(**plan, "included_traffic_gb");
  if (!included) return std::unexpected(included.error());
  auto used = strict::optNumber(**usage, "traffic_gb_month");
  if (!used) return std::unexpected(used.error());
  auto over = strict::optBool(**overLimit, "traffic");
  if (!over) return std::unexpected(over.error());
  return BillingUsage{{included->value_or(0)}, {used->value_or(0)}, {over->value_or(false)}};
}

ApiResult<DeviceTraffic> TrafficClient::trafficOutcome(const CloudOutcome& outcome) {
  return classifyRead(outcome, [](const QByteArray& body) { return decodeObject(body, decodeDeviceTraffic); });
}

ApiResult<BillingUsage> TrafficClient::billingOutcome(const CloudOutcome& outcome) {
  return classifyRead(outcome, [](const QByteArray& body) { return decodeObject(body, decodeBillingUsage); });
}

// The strings are taken by value because a coroutine copies by-value parameters into its frame, so
// they outlive the caller's strings across the co_await.
Task<ApiResult<DeviceTraffic>> TrafficClient::currentMonth(std::string deviceId, std::string accessToken) const {
  Task<CloudOutcome> sent = sendBuilt(
      transport_,
      bearerRequest("GET", config_.apiBaseURL, {"devices", QString::fromStdString(deviceId), "traffic"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return trafficOutcome(outcome);
}

Task<ApiResult<BillingUsage>> TrafficClient::billingUsage(std::string accessToken) const {
  Task<CloudOutcome> sent =
      sendBuilt(transport_, bearerRequest("GET", config_.apiBaseURL, {"billing", "usage"}, accessToken));
  CloudOutcome outcome = co_await sent;
  co_return billingOutcome(outcome);
}

}  // namespace tessal::app

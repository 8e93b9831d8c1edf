#include "Models/hosting_domain.h"

#include "Models/strict_json.h"

namespace tessal::app {

Result<HostingDomain> decodeHostingDomain(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return fail("domain: expected object");
  HostingDomain out;
  for (auto [key, field] : {std::pair{"id", &HostingDomain::id}, {"domain", &HostingDomain::domain}}) {
    auto value = strict::string(json, key);
    if (!value) return std::unexpected(value.error());
    out.*field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"observed_status", &HostingDomain::observedStatus},
                            {"bound_instance_id", &HostingDomain::boundInstanceId},
                            {"cert_observed_state", &HostingDomain::certObservedState},
                            {"cert_expires_at", &HostingDomain::certExpiresAt},
                            {"basic_auth_user", &HostingDomain::basicAuthUser}}) {
    auto value = strict::optString(json, key);
    if (!value) return std::unexpected(value.error());
    out.*field = std::move(*value);
  }
  auto port = strict::optInteger<int64_t>(json, "bound_local_port");
  if (!port) return std::unexpected(port.error());
  out.boundLocalPort = *port;
  return out;
}

}  // namespace tessal::app

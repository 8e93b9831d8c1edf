/*
 * Decodes one hosting domain record: a non-object fails, "id" and "domain" must be strings, five
 * text keys and "bound_local_port" are optional, and the first wrongly typed key ends the decode
 * with its error.
 */
#include "Models/hosting_domain.h"

#include "Core/strict_json.h"

namespace tessal::app {

Result<HostingDomain> decodeHostingDomain(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return fail("domain: expected object");
  HostingDomain out;
  auto required = strict::strings(json, out, {{"id", &HostingDomain::id}, {"domain", &HostingDomain::domain}});
  if (!required) return std::unexpected(required.error());
  // A missing or null key leaves the field as none; any other non-string type fails.
  auto optional = strict::optStrings(json, out, {{"observed_status", &HostingDomain::observedStatus},
                                                 {"bound_instance_id", &HostingDomain::boundInstanceId},
                                                 {"cert_observed_state", &HostingDomain::certObservedState},
                                                 {"cert_expires_at", &HostingDomain::certExpiresAt},
                                                 {"basic_auth_user", &HostingDomain::basicAuthUser}});
  if (!optional) return std::unexpected(optional.error());
  // Accepts an integer or none; a port sent as the string "8080" fails the record.
  auto port = strict::optInteger<int64_t>(json, "bound_local_port");
  if (!port) return std::unexpected(port.error());
  out.boundLocalPort = *port;
  return out;
}

}  // namespace tessal::app

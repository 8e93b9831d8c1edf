#pragma once
// The pieces of "agent:observed_state": one entry per instance, binding and
// domain, as the cloud reads them.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/store/records.h"
#include "agent/internal/sync/peers.h"
#include "common/clock.h"

namespace tessal::sync {

// A domain's certificate against `now`: "active" with at least 14 days left,
// "expiring" with less but some, "expired" with none; without a certificate
// "pending" while the domain is being claimed or is ready, else "".
std::string certState(const store::Domain& domain, Clock::WallTime now);

// Each entry is a map: members in byte order. `services` is the compose
// status to report, when there is one.
nlohmann::ordered_json instanceEntry(const store::Instance& instance,
                                     const std::optional<std::vector<ServiceStatus>>& services);
nlohmann::ordered_json bindingEntry(const store::IngressBinding& binding);
nlohmann::ordered_json domainEntry(const store::Domain& domain, Clock::WallTime now);

}  // namespace tessal::sync

#pragma once
// What the ingress proxy publishes: domains, their basic-auth credentials,
// bindings of a domain to an instance's service or a local port, the
// services instances expose, and a forced reload of the proxy. Every change
// is audited and wakes the reconciler and its ingress loop, which render and
// reload; the password of basic auth is only ever stored as its hash.

#include <cstddef>

#include "agent/internal/ipc/deps.h"
#include "agent/internal/ipc/request.h"

namespace tessal::ipc {

inline constexpr size_t kDomainBodyLimit = 65536;

Response adminListDomains(const Deps& d, Request& req);
Response adminUpsertDomain(const Deps& d, Request& req);
Response adminDeleteDomain(const Deps& d, Request& req);
Response adminSetDomainBasicAuth(const Deps& d, Request& req);
Response adminClearDomainBasicAuth(const Deps& d, Request& req);
Response adminUpsertBinding(const Deps& d, Request& req);
Response adminDeleteBinding(const Deps& d, Request& req);
Response adminUpsertService(const Deps& d, Request& req);
Response adminIngressReload(const Deps& d, Request& req);

}  // namespace tessal::ipc

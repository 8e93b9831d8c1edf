/*
 * Builds the agent's route table from handler functions declared in the instance, domain,
 * user-key, system and template route headers, plus the health handler defined here. Each handler
 * is a free function taking the shared Deps. The bind lambda wraps it into a Router Handler that
 * keeps a reference to Deps, which is why Deps must outlive the router. The router puts the routes
 * under "/v1/admin/" behind its guard because of their prefix; nothing here marks them.
 */
#include "agent/internal/ipc/routes.h"

#include "agent/internal/ipc/domain_routes.h"
#include "agent/internal/ipc/instance_routes.h"
#include "agent/internal/ipc/reply.h"
#include "agent/internal/ipc/system_routes.h"
#include "agent/internal/ipc/template_routes.h"
#include "agent/internal/ipc/user_key_routes.h"

namespace tessal::ipc {

Response handleHealth(const Deps& d, Request&) {
  // The timestamp comes from the injected clock, so tests with a test clock can compare it exactly
  // against unixSeconds(clock.now()).
  return writeJSON(200, {{"ok", true}, {"ts", unixSeconds(d.clock->now())}});
}

Router buildRouter(const Deps& d) {
  Router r(d.log);
  // Captures d by reference and the function pointer by value. Each returned lambda forwards the
  // request together with the same Deps.
  auto bind = [&d](Response (*handler)(const Deps&, Request&)) {
    return [&d, handler](Request& req) { return handler(d, req); };
  };
  r.add("GET", "/v1/health", bind(handleHealth));
  // When a path is registered under several methods, those methods form the Allow header of its
  // 405. Here GET and POST on this path give "GET, HEAD, POST".
  r.add("GET", "/v1/admin/instances", bind(adminListInstances));
  r.add("POST", "/v1/admin/instances", bind(adminUpsertInstance));
  r.add("DELETE", "/v1/admin/instances/{id}", bind(adminDeleteInstance));
  r.add("POST", "/v1/admin/instances/{id}/state", bind(adminSetInstanceState));
  r.add("POST", "/v1/admin/reconcile", bind(adminTriggerReconcile));
  r.add("POST", "/v1/admin/instances/{id}/secret", bind(adminIssueSecret));
  r.add("GET", "/v1/admin/instances/{id}/config-input", bind(adminInstanceConfigInput));
  r.add("GET", "/v1/admin/instances/{id}/logs", bind(adminInstanceLogs));
  r.add("GET", "/v1/admin/domains", bind(adminListDomains));
  r.add("POST", "/v1/admin/domains", bind(adminUpsertDomain));
  r.add("DELETE", "/v1/admin/domains/{domain}", bind(adminDeleteDomain));
  r.add("POST", "/v1/admin/domains/{domain}/basic-auth", bind(adminSetDomainBasicAuth));
  r.add("DELETE", "/v1/admin/domains/{domain}/basic-auth", bind(adminClearDomainBasicAuth));
  r.add("POST", "/v1/admin/bindings", bind(adminUpsertBinding));
  r.add("DELETE", "/v1/admin/bindings/{domain}", bind(adminDeleteBinding));
  r.add("POST", "/v1/admin/services", bind(adminUpsertService));
  r.add("POST", "/v1/admin/ingress/reload", bind(adminIngressReload));
  r.add("GET", "/v1/admin/user-keys", bind(adminListUserKeys));
  r.add("POST", "/v1/admin/user-keys", bind(adminPinUserKey));
  r.add("DELETE", "/v1/admin/user-keys", bind(adminUnpinUserKey));
  r.add("GET", "/v1/admin/audit", bind(adminAuditTail));
  // This status route sits outside the admin prefix and is not guarded. The settings route below
  // it is under the prefix and is guarded.
  r.add("GET", "/v1/system/status", bind(systemStatus));
  r.add("POST", "/v1/admin/system/settings", bind(adminSetSystemSetting));
  r.add("GET", "/v1/admin/systemd-services", bind(adminListSystemdServices));
  // The template routes are outside the admin prefix, so any guard refusal does not apply to them.
  r.add("GET", "/v1/template/self", bind(templateSelf));
  r.add("POST", "/v1/template/state", bind(templateState));
  r.add("POST", "/v1/template/event", bind(templateEvent));
  return r;
}

}  // namespace tessal::ipc

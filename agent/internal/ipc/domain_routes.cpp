/*
 * Handlers for the proxy's admin routes. Each changing handler decodes its JSON body or takes the
 * path's domain, checks enumerated fields, writes through the store, audits the outcome and only
 * then wakes one or both reconciler loops, so a woken pass finds the change already stored. A body
 * that fails decoding, or credentials that fail validation, get a 400 with no audit entry; an enum
 * or store refusal is audited with its error. The listing joins each domain with its binding by
 * domain name, and the reload route drives the proxy directly without touching the store.
 */
#include "agent/internal/ipc/domain_routes.h"

#include <initializer_list>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/basicauth/credentials.h"
#include "agent/internal/basicauth/password_hash.h"
#include "agent/internal/ipc/body.h"
#include "agent/internal/ipc/enum_fields.h"
#include "agent/internal/ipc/reply.h"
#include "common/json.h"
#include "common/json_records.h"

namespace tessal::ipc {
namespace {

using ordered_json = nlohmann::ordered_json;
// The result strings each audit entry here copies into its Result.
constexpr std::string_view kOK = audit::ResultOK;
constexpr std::string_view kError = audit::ResultError;

// The request's JSON object with these text members read into place.
Status decodeTexts(const Request& req, std::string_view typeName,
                   std::initializer_list<std::pair<std::string*, const char*>> members,
                   ordered_json* keep = nullptr) {
  // A body that does not decode, such as the tests' lone "{", fails here or at the object check
  // below, and the caller answers 400 without auditing.
  auto body = decodeBody(req, kDomainBodyLimit);
  if (!body) return fail(body.error());
  if (auto ok = json::expectObject(*body, typeName); !ok) return ok;
  // Members are filled in the listed order and the first bad one stops the loop; an absent member
  // leaves its string empty, which the tests see as an audited "desired=".
  for (auto [out, name] : members) {
    if (auto ok = json::assign(*out, json::getString(*body, name)); !ok) return ok;
  }
  // The object is handed over only after every text member passed, so a caller can read non-text
  // members such as local_port from it.
  if (keep != nullptr) *keep = std::move(*body);
  return {};
}

// After a stored change of what the proxy serves: a pass and an ingress apply.
void wake(const Deps& d) {
  // Either call does nothing when Deps has no reconciler.
  d.trigger();
  d.triggerIngress();
}

// A deletion keyed by the path's domain: no row is no error.
Response deleteByDomain(const Deps& d, Request& req, std::string_view op, const char* replyKey,
                        Status (store::Store::*erase)(const std::string&)) {
  const std::string domain = req.param("domain");
  // The member pointer picks DeleteDomain or DeleteBinding; a delete that matched no row still
  // succeeds, so deleting twice answers 200 both times, and only a store error reaches the 500
  // branch.
  if (auto deleted = (d.store->*erase)(domain); !deleted) {
    d.record({.Op = std::string(op),
              .Target = domain,
              .Result = std::string(kError),
              .ErrorMessage = deleted.error().message()});
    return writeErr(500, deleted.error());
  }
  d.record({.Op = std::string(op), .Target = domain, .Result = std::string(kOK)});
  wake(d);
  // The reply echoes the path's domain under replyKey, "deleted" or "unbound", whether or not a
  // row existed.
  return writeJSON(200, {{"ok", true}, {replyKey, domain}});
}

// Builds one listing entry; the basic-auth hash is never copied into it, only the user name.
nlohmann::json domainObject(const store::Domain& dom, const store::IngressBinding* binding) {
  nlohmann::json o = {{"domain", dom.Domain},
                    {"desired_status", dom.DesiredStatus},
                    {"observed_status", dom.ObservedStatus},
                    {"last_error", dom.LastError},
                    {"created_at", unixSeconds(dom.CreatedAt)},
                    {"updated_at", unixSeconds(dom.UpdatedAt)}};
  // An unset expiry, zero or less in Unix seconds, leaves cert_not_after out instead of reporting
  // 0.
  if (unixSeconds(dom.CertNotAfter) > 0) o["cert_not_after"] = unixSeconds(dom.CertNotAfter);
  if (!dom.BasicAuthUser.empty()) o["basic_auth_user"] = dom.BasicAuthUser;
  // The binding object appears only when one was found for this domain, and it carries no local
  // port.
  if (binding != nullptr) {
    o["binding"] = {{"instance_id", binding->InstanceID},
                    {"service_name", binding->ServiceName},
                    {"mode", binding->Mode},
                    {"path_prefix", binding->PathPrefix}};
  }
  return o;
}

}  // namespace

Response adminListDomains(const Deps& d, Request&) {
  // A failure to list domains is a 500; entries keep the store's order.
  auto domains = d.store->ListDomains();
  if (!domains) return writeErr(500, domains.error());
  std::map<std::string, store::IngressBinding> bindings;
  // Without bindings the list still answers, only without them.
  if (auto rows = d.store->ListBindings()) {
    // Keyed by domain, so at most one binding per domain is shown; were two rows to share a
    // domain, the later one would win.
    for (auto& b : *rows) bindings[b.Domain] = std::move(b);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& dom : *domains) {
    auto b = bindings.find(dom.Domain);
    list.push_back(domainObject(dom, b == bindings.end() ? nullptr : &b->second));
  }
  return writeJSON(200, list);
}

Response adminUpsertDomain(const Deps& d, Request& req) {
  std::string domain, desired;
  if (auto ok = decodeTexts(req, "ipc.domainReq", {{&domain, "domain"}, {&desired, "desired_status"}}); !ok) {
    return writeErr(400, ok.error());
  }
  // One Status carries the enum error or the store's, so both take the same audited 400 path; an
  // empty desired_status passes the check and the store supplies its default, "pending" in the
  // tests.
  Status stored = checkEnumField("desired_status", desired, kDomainStatuses);
  if (stored) stored = d.store->UpsertDomain(domain, desired);
  if (!stored) {
    d.record({.Op = "domain.upsert",
              .Target = domain,
              .Result = std::string(kError),
              .Params = {{"desired", desired}},
              .ErrorMessage = stored.error().message()});
    return writeErr(400, stored.error());
  }
  d.record({.Op = "domain.upsert",
            .Target = domain,
            .Result = std::string(kOK),
            .Params = {{"desired", desired}},
            .ParamsSummary = "desired=" + desired});
  // The reply does not depend on the proxy taking the change.
  if (d.ingress != nullptr) (void)d.ingress->Reload({});
  wake(d);
  return writeJSON(200, {{"ok", true}, {"domain", domain}});
}

Response adminDeleteDomain(const Deps& d, Request& req) {
  return deleteByDomain(d, req, "domain.delete", "deleted", &store::Store::DeleteDomain);
}

Response adminSetDomainBasicAuth(const Deps& d, Request& req) {
  const std::string domain = req.param("domain");
  std::string user, password;
  if (auto ok = decodeTexts(req, "ipc.basicAuthReq", {{&user, "username"}, {&password, "password"}}); !ok) {
    return writeErr(400, ok.error());
  }
  // Credentials are validated before the domain is looked up and before any audit, so a rejected
  // password answers 400 even for a missing domain and adds no entry.
  if (auto valid = basicauth::ValidateCredentials(user, password); !valid) return writeErr(400, valid.error());
  // Only this hash is stored; the password reaches neither the audit params nor the reply.
  auto hash = basicauth::Hash(password);
  if (!hash) return writeErr(500, hash.error());
  if (auto stored = d.store->SetDomainBasicAuth(domain, user, *hash); !stored) {
    d.record({.Op = "domain.set_basic_auth",
              .Target = domain,
              .Result = std::string(kError),
              .Params = {{"username", user}},
              .ErrorMessage = stored.error().message()});
    // A missing domain is 404; any other store refusal is 400.
    return writeErr(is(stored.error(), store::ErrNotFound) ? 404 : 400, stored.error());
  }
  d.record({.Op = "domain.set_basic_auth",
            .Target = domain,
            .Result = std::string(kOK),
            .Params = {{"username", user}},
            .ParamsSummary = "user=" + user});
  // Only the ingress loop is woken here, not a reconciler pass; the tests count zero passes after
  // this route.
  d.triggerIngress();
  return writeJSON(200, {{"ok", true}, {"domain", domain}, {"username", user}});
}

Response adminClearDomainBasicAuth(const Deps& d, Request& req) {
  const std::string domain = req.param("domain");
  // Clearing writes an empty user and hash through the same store call, so a missing domain is a
  // 404 here too.
  if (auto cleared = d.store->SetDomainBasicAuth(domain, "", ""); !cleared) {
    d.record({.Op = "domain.clear_basic_auth",
              .Target = domain,
              .Result = std::string(kError),
              .ErrorMessage = cleared.error().message()});
    return writeErr(is(cleared.error(), store::ErrNotFound) ? 404 : 400, cleared.error());
  }
  d.record({.Op = "domain.clear_basic_auth", .Target = domain, .Result = std::string(kOK)});
  d.triggerIngress();
  return writeJSON(200, {{"ok", true}, {"domain", domain}, {"cleared", true}});
}

Response adminUpsertBinding(const Deps& d, Request& req) {
  store::IngressBinding b;
  ordered_json body;
  if (auto ok = decodeTexts(req, "ipc.bindingReq",
                            {{&b.Domain, "domain"},
                             {&b.InstanceID, "instance_id"},
                             {&b.ServiceName, "service_name"},
                             {&b.Mode, "mode"},
                             {&b.PathPrefix, "path_prefix"}},
                            &body);
      !ok) {
    return writeErr(400, ok.error());
  }
  // local_port is the one non-text member, read from the kept object; a non-integer such as "x" is
  // a 400 with no audit entry.
  if (auto ok = json::assign(b.LocalPort, json::getInt64(body, "local_port")); !ok) return writeErr(400, ok.error());
  // An empty mode passes and the store stores its default, "root" in the tests; pairing
  // instance/service with local_port is refused by the store and audited.
  Status stored = checkEnumField("mode", b.Mode, kBindingModes);
  if (stored) stored = d.store->UpsertBinding(b);
  if (!stored) {
    d.record({.Op = "binding.upsert",
              .Target = b.Domain,
              .Result = std::string(kError),
              .Params = {{"instance", b.InstanceID},
                         {"service", b.ServiceName},
                         {"local_port", b.LocalPort},
                         {"mode", b.Mode}},
              .ErrorMessage = stored.error().message()});
    return writeErr(400, stored.error());
  }
  // The summary is "domain -> instance/service", so a port-only binding reads "a.localhost -> /".
  d.record({.Op = "binding.upsert",
            .Target = b.Domain,
            .Result = std::string(kOK),
            .Params = {{"instance", b.InstanceID},
                       {"service", b.ServiceName},
                       {"local_port", b.LocalPort},
                       {"mode", b.Mode},
                       {"path_prefix", b.PathPrefix}},
            .ParamsSummary = fmt::format("{} -> {}/{}", b.Domain, b.InstanceID, b.ServiceName)});
  wake(d);
  return writeJSON(200, {{"ok", true}, {"domain", b.Domain}});
}

Response adminDeleteBinding(const Deps& d, Request& req) {
  return deleteByDomain(d, req, "binding.delete", "unbound", &store::Store::DeleteBinding);
}

Response adminUpsertService(const Deps& d, Request& req) {
  store::InstanceService s;
  if (auto ok = decodeTexts(req, "ipc.serviceReq",
                            {{&s.InstanceID, "instance_id"},
                             {&s.ServiceName, "service_name"},
                             {&s.TargetType, "target_type"},
                             {&s.Target, "target"}});
      !ok) {
    return writeErr(400, ok.error());
  }
  // The audit target joins instance and service, e.g. "i1/web", and is built before validation so
  // refusals carry it too.
  const std::string target = s.InstanceID + "/" + s.ServiceName;
  // An empty target_type passes here, leaving the store to refuse a service posted without one.
  Status stored = checkEnumField("target_type", s.TargetType, kServiceTargetTypes);
  if (stored) stored = d.store->UpsertService(s);
  if (!stored) {
    d.record({.Op = "service.upsert",
              .Target = target,
              .Result = std::string(kError),
              .Params = {{"target_type", s.TargetType}, {"target", s.Target}},
              .ErrorMessage = stored.error().message()});
    return writeErr(400, stored.error());
  }
  d.record({.Op = "service.upsert",
            .Target = target,
            .Result = std::string(kOK),
            .Params = {{"target_type", s.TargetType}, {"target", s.Target}},
            .ParamsSummary = s.TargetType + "=" + s.Target});
  wake(d);
  return writeJSON(200, {{"ok", true}});
}

Response adminIngressReload(const Deps& d, Request&) {
  // Without an ingress manager the route answers 503 and writes no audit entry.
  if (d.ingress == nullptr) return writeErr(503, "ingress not enabled");
  // A reload failure's message goes into both the audit entry and the 500 reply; this route never
  // wakes the reconciler.
  if (auto reloaded = d.ingress->Reload({}); !reloaded) {
    d.record({.Op = "ingress.reload", .Result = std::string(kError), .ErrorMessage = reloaded.error().message()});
    return writeErr(500, reloaded.error());
  }
  d.record({.Op = "ingress.reload", .Result = std::string(kOK)});
  return writeJSON(200, {{"ok", true}, {"reloaded", true}});
}

}  // namespace tessal::ipc

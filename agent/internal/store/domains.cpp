// Domains and the ingress bindings that route them.
#include "agent/internal/store/store.h"

#include <fmt/format.h>

#include "agent/internal/store/sqlite.h"
#include "agent/internal/store/unix_time.h"

namespace tessal::store {

// Both status and desired_status get the requested value ("pending" when empty). observed_status
// is set to 'pending' only when the row is inserted. On conflict only desired_status, status and
// updated_at change, so observed state, certificate, last error, basic auth and created_at are
// kept.
Status Store::UpsertDomain(const std::string& domain, const std::string& desired) {
  if (domain.empty()) return fail("domain is required");
  const std::string status = desired.empty() ? "pending" : desired;
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) { return fail(wrap(fmt::format("upsert domain {}", domain), cause)); };
  auto stmt = prepare(
      "INSERT INTO domains (domain, status, desired_status, observed_status, created_at, updated_at) "
      "VALUES (?, ?, ?, 'pending', ?, ?) ON CONFLICT(domain) DO UPDATE SET "
      "desired_status = excluded.desired_status, status = excluded.status, updated_at = excluded.updated_at");
  if (!stmt) return error(stmt.error());
  // One reading is used for both timestamps, so a new row has created_at equal to updated_at.
  int64_t now = nowUnix();
  stmt->bind(1, domain).bind(2, status).bind(3, status).bind(4, now).bind(5, now);
  if (auto st = stmt->run(); !st) return error(st.error());
  return {};
}

Status Store::SetDomainObserved(const std::string& domain, const std::string& observed,
                                const std::string& lastError) {
  // A domain with no row is not an error here: zero matched rows still return success.
  std::lock_guard lock(mu_);
  auto stmt = prepare(
      "UPDATE domains SET observed_status = ?, last_error = ?, updated_at = ? WHERE domain = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, observed).bind(2, lastError).bind(3, nowUnix()).bind(4, domain);
  return stmt->run();
}

Status Store::SetDomainCert(const std::string& domain, Time notAfter, const std::string& issuer) {
  std::lock_guard lock(mu_);
  auto stmt = prepare(
      "UPDATE domains SET cert_not_after = ?, cert_issuer = ?, updated_at = ? WHERE domain = ?");
  if (!stmt) return fail(stmt.error());
  // A zero Time is stored as 0; ListDomains reads it back through fromUnix, and the tests show
  // that this yields Time{} again.
  stmt->bind(1, notAfter == Time{} ? int64_t{0} : toUnix(notAfter)).bind(2, issuer).bind(3, nowUnix()).bind(4, domain);
  return stmt->run();
}

Status Store::SetDomainBasicAuth(const std::string& domain, const std::string& user, const std::string& hash) {
  if (domain.empty()) return fail("domain is required");
  // Both empty is allowed and clears the credentials; exactly one empty is refused.
  if (user.empty() != hash.empty()) {
    return fail("username and hash must be set together (or both empty to clear)");
  }
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) {
    return fail(wrap(fmt::format("set basic auth for {}", domain), cause));
  };
  auto stmt = prepare(
      "UPDATE domains SET basic_auth_user = ?, basic_auth_hash = ?, updated_at = ? WHERE domain = ?");
  if (!stmt) return error(stmt.error());
  stmt->bind(1, user).bind(2, hash).bind(3, nowUnix()).bind(4, domain);
  if (auto st = stmt->run(); !st) return error(st.error());
  // changes() is read under the same lock right after this update, so 0 means that no row has this
  // domain.
  if (db_->changes() == 0) return fail(ErrNotFound);
  return {};
}

Result<std::vector<Domain>> Store::ListDomains() {
  std::lock_guard lock(mu_);
  return sqlite::readRows<Domain>(
      prepare("SELECT domain, COALESCE(desired_status, status, ''), observed_status, cert_not_after, "
              "cert_issuer, last_error, basic_auth_user, basic_auth_hash, created_at, updated_at FROM domains "
              "ORDER BY domain ASC"),
      "list domains", [](const sqlite::Statement& row, Domain& d) -> Status {
        d.Domain = row.columnText(0);
        d.DesiredStatus = row.columnText(1);
        d.ObservedStatus = row.columnText(2);
        d.CertNotAfter = fromUnix(row.columnInt(3));
        d.CertIssuer = row.columnText(4);
        d.LastError = row.columnText(5);
        d.BasicAuthUser = row.columnText(6);
        d.BasicAuthHash = row.columnText(7);
        d.CreatedAt = fromUnix(row.columnInt(8));
        d.UpdatedAt = fromUnix(row.columnInt(9));
        return {};
      });
}

Status Store::DeleteDomain(const std::string& domain) {
  std::lock_guard lock(mu_);
  // Removing a domain that does not exist still returns success.
  auto stmt = prepare("DELETE FROM domains WHERE domain = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, domain);
  return stmt->run();
}

Status Store::UpsertBinding(const IngressBinding& binding) {
  if (binding.Domain.empty()) return fail("domain required");
  // A service target needs both instance and service. For example, instance "i1" with service ""
  // and port 8080 counts as a local-port binding.
  const bool toService = !binding.InstanceID.empty() && !binding.ServiceName.empty();
  // Only a port above 0 counts as a port target, so a service binding with port 0 or -1 passes
  // both checks.
  if (!toService && binding.LocalPort <= 0) {
    return fail("binding needs either instance_id+service_name or local_port");
  }
  if (toService && binding.LocalPort > 0) {
    return fail("binding cannot set both instance/service and local_port");
  }
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) {
    return fail(wrap(fmt::format("upsert binding {}", binding.Domain), cause));
  };
  // There is one binding per domain: a second upsert for the same domain replaces every column.
  auto stmt = prepare(
      "INSERT INTO ingress_bindings (domain, instance_id, service_name, local_port, mode, path_prefix) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(domain) DO UPDATE SET instance_id = excluded.instance_id, "
      "service_name = excluded.service_name, local_port = excluded.local_port, mode = excluded.mode, "
      "path_prefix = excluded.path_prefix");
  if (!stmt) return error(stmt.error());
  stmt->bind(1, binding.Domain);
  if (toService) {
    stmt->bind(2, binding.InstanceID).bind(3, binding.ServiceName);
  } else {
    // A local-port binding names no instance, even when one id was given.
    stmt->bindNull(2).bindNull(3);
  }
  // The port is stored as given, including 0 or a negative value on service bindings; an empty
  // mode becomes "root".
  stmt->bind(4, binding.LocalPort)
      .bind(5, binding.Mode.empty() ? std::string_view("root") : std::string_view(binding.Mode))
      .bind(6, binding.PathPrefix);
  if (auto st = stmt->run(); !st) return error(st.error());
  return {};
}

Result<std::vector<IngressBinding>> Store::ListBindings() {
  std::lock_guard lock(mu_);
  return sqlite::readRows<IngressBinding>(
      prepare("SELECT domain, instance_id, service_name, local_port, mode, path_prefix FROM ingress_bindings "
              "ORDER BY domain ASC"),
      "list bindings", [](const sqlite::Statement& row, IngressBinding& out) -> Status {
        // The columns map in order onto IngressBinding's fields; the tests show NULL instance and
        // service reading back as "".
        out = {row.columnText(0), row.columnText(1), row.columnText(2), row.columnInt(3), row.columnText(4),
               row.columnText(5)};
        return {};
      });
}

Status Store::DeleteBinding(const std::string& domain) {
  std::lock_guard lock(mu_);
  // Deleting an absent binding still returns success.
  auto stmt = prepare("DELETE FROM ingress_bindings WHERE domain = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, domain);
  return stmt->run();
}

}  // namespace tessal::store

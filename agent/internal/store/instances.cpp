// Instances and their services.
#include "agent/internal/store/store.h"

#include <fmt/format.h>

#include "agent/internal/store/instance_rows.h"
#include "agent/internal/store/sealed_columns.h"
#include "agent/internal/store/sqlite.h"
#include "agent/internal/store/unix_time.h"

namespace tessal::store {

Status Store::UpsertInstance(const Instance& instance) {
  // These checks run before the lock is taken. Allowed values for runtime and desired_state are
  // left to the table's CHECK constraints, which is why such errors arrive wrapped with the
  // instance id.
  if (instance.ID.empty() || instance.TemplateID.empty() || instance.Runtime.empty() ||
      instance.DesiredState.empty()) {
    return fail("upsert instance: id, template_id, runtime, desired_state are required");
  }
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) { return fail(wrap(fmt::format("upsert instance {}", instance.ID), cause)); };
  // created_at is set only by the INSERT branch, so an update keeps the first creation time. The
  // observed_* columns are not named at all, so an upsert never clears what SetObservedState
  // recorded.
  auto stmt = prepare(
      "INSERT INTO instances (id, template_id, runtime, version, desired_state, config_json, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET template_id = excluded.template_id, runtime = excluded.runtime, "
      "version = excluded.version, desired_state = excluded.desired_state, "
      "config_json = excluded.config_json, updated_at = excluded.updated_at");
  if (!stmt) return error(stmt.error());
  int64_t now = nowUnix();
  // A zero CreatedAt means "now"; any other value is stored as given. For example, 1'600'000'000
  // seconds is stored unchanged.
  int64_t created = instance.CreatedAt == Time{} ? now : toUnix(instance.CreatedAt);
  stmt->bind(1, instance.ID)
      .bind(2, instance.TemplateID)
      .bind(3, instance.Runtime)
      .bind(4, instance.Version)
      .bind(5, instance.DesiredState)
      .bind(6, sealer_->seal(instance.ConfigJSON, sealContext(kConfigColumn, instance.ID)))
      .bind(7, created)
      .bind(8, now);
  // The cached rendering is dropped before the write, whether or not it then succeeds, so the next
  // RenderInstances reads this row again.
  forgetRenderingLocked(instance.ID);
  if (auto st = stmt->run(); !st) return error(st.error());
  return {};
}

Result<Instance> Store::GetInstance(const std::string& id) {
  std::lock_guard lock(mu_);
  // Store errors come back unwrapped, and a missing row yields the bare ErrNotFound sentinel that
  // callers test with is().
  auto stmt = prepare(std::string(kSelectInstance) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrNotFound);
  Instance out;
  if (auto st = scanInstance(*stmt, *sealer_, out); !st) return fail(st.error());
  return out;
}

// Uses the same ORDER BY as RenderInstances, so both lists agree: first creation time, with rowid
// breaking ties. One row that fails scanInstance fails the whole list.
Result<std::vector<Instance>> Store::ListInstances() {
  std::lock_guard lock(mu_);
  return sqlite::readRows<Instance>(prepare(std::string(kSelectInstance).append(kInstanceListOrder)),
                                    "list instances", [&](const sqlite::Statement& row, Instance& out) {
                                      return scanInstance(row, *sealer_, out);
                                    });
}

// No row count is checked, so deleting an unknown id succeeds. Rows in other tables that point at
// the instance are removed by the schema's cascades, not by this code.
Status Store::DeleteInstance(const std::string& id) {
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) { return fail(wrap(fmt::format("delete instance {}", id), cause)); };
  auto stmt = prepare("DELETE FROM instances WHERE id = ?");
  if (!stmt) return error(stmt.error());
  stmt->bind(1, id);
  forgetRenderingLocked(id);
  if (auto st = stmt->run(); !st) return error(st.error());
  return {};
}

Result<bool> Store::SetDesiredState(const std::string& id, std::string_view state) {
  std::lock_guard lock(mu_);
  auto error = [&](const Error& cause) { return fail(wrap(fmt::format("set desired state of {}", id), cause)); };
  // ?1 is used twice. The "<> ?1" clause makes setting the current state change nothing, so
  // updated_at is not bumped.
  auto stmt = prepare("UPDATE instances SET desired_state = ?1, updated_at = ?2 WHERE id = ?3 AND desired_state <> ?1");
  if (!stmt) return error(stmt.error());
  stmt->bind(1, state).bind(2, nowUnix()).bind(3, id);
  forgetRenderingLocked(id);
  if (auto st = stmt->run(); !st) return error(st.error());
  // changes() counts the UPDATE just run; mu_ is still held, so no other call on this connection
  // can run in between.
  if (db_->changes() > 0) return true;
  // Nothing changed: the row is missing or already in that state.
  auto exists = prepare("SELECT 1 FROM instances WHERE id = ?");
  if (!exists) return error(exists.error());
  exists->bind(1, id);
  auto row = exists->step();
  if (!row) return error(row.error());
  // Results: true when the state changed, false when the row already had it, and ErrNotFound when
  // no such id exists.
  if (!*row) return fail(ErrNotFound);
  return false;
}

// The id is not checked, so an unknown id is a successful no-op.
Status Store::SetObservedState(const std::string& id, const std::string& state, const std::string& detail) {
  std::lock_guard lock(mu_);
  auto stmt = prepare(
      "UPDATE instances SET observed_state = ?, observed_json = ?, observed_at = ? WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, state).bind(2, detail).bind(3, nowUnix()).bind(4, id);
  forgetRenderingLocked(id);
  return stmt->run();
}

Status Store::UpsertService(const InstanceService& service) {
  if (service.InstanceID.empty() || service.ServiceName.empty() || service.TargetType.empty() ||
      service.Target.empty()) {
    return fail("instance_id, service_name, target_type, target required");
  }
  std::lock_guard lock(mu_);
  auto stmt = prepare(
      "INSERT INTO instance_services (instance_id, service_name, target_type, target, app_path) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(instance_id, service_name) DO UPDATE SET "
      "target_type = excluded.target_type, target = excluded.target, app_path = excluded.app_path");
  if (!stmt) return fail(stmt.error());
  // An empty AppPath is stored as NULL, not as "". Conflicts on (instance_id, service_name)
  // replace the other three columns.
  stmt->bind(1, service.InstanceID)
      .bind(2, service.ServiceName)
      .bind(3, service.TargetType)
      .bind(4, service.Target)
      .bindTextOrNull(5, service.AppPath);
  return stmt->run();
}

Result<std::vector<InstanceService>> Store::ListInstanceServices() {
  std::lock_guard lock(mu_);
  // Rows are ordered by instance and then service name, so the list is stable across calls.
  return sqlite::readRows<InstanceService>(
      prepare("SELECT instance_id, service_name, target_type, target, app_path FROM instance_services "
              "ORDER BY instance_id, service_name"),
      "list services", [](const sqlite::Statement& row, InstanceService& out) -> Status {
        out = {row.columnText(0), row.columnText(1), row.columnText(2), row.columnText(3), row.columnText(4)};
        return {};
      });
}

}  // namespace tessal::store

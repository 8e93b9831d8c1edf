// Exclusivity locks: one instance per resource group.
#include "agent/internal/store/store.h"

#include "agent/internal/store/sqlite.h"

namespace tessal::store {

Status Store::TryAcquireLock(const std::string& group, const std::string& instanceID) {
  if (group.empty() || instanceID.empty()) return fail("group and instance id are required");
  std::lock_guard lock(mu_);
  auto readError = [&](const Error& cause) {
    return fail(wrap("read exclusivity lock " + quote(group), cause));
  };
  auto db = conn();
  if (!db) return readError(db.error());
  auto read = (*db)->prepare("SELECT instance_id FROM exclusivity_locks WHERE group_name = ?");
  if (!read) return readError(read.error());
  read->bind(1, group);
  auto row = read->step();
  if (!row) return readError(row.error());
  if (*row) {
    if (read->columnText(0) == instanceID) return {};
    return fail(ErrLockHeld);
  }

  auto insertError = [&](const Error& cause) {
    return fail(wrap("insert exclusivity lock " + quote(group), cause));
  };
  auto insert = (*db)->prepare("INSERT INTO exclusivity_locks (group_name, instance_id, created_at) VALUES (?, ?, ?)");
  if (!insert) return insertError(insert.error());
  insert->bind(1, group).bind(2, instanceID).bind(3, nowUnix());
  if (auto st = insert->run(); !st) {
    // Only a lost race for the group means "held"; an unknown instance, a
    // busy file or a full disk is reported as what it is.
    if (is(st.error(), sqlite::ErrUniqueConflict)) return fail(ErrLockHeld);
    return insertError(st.error());
  }
  return {};
}

Result<std::string> Store::GetLockHolder(const std::string& group) {
  std::lock_guard lock(mu_);
  auto readError = [&](const Error& cause) {
    return fail(wrap("read exclusivity lock " + quote(group), cause));
  };
  auto db = conn();
  if (!db) return readError(db.error());
  auto stmt = (*db)->prepare("SELECT instance_id FROM exclusivity_locks WHERE group_name = ?");
  if (!stmt) return readError(stmt.error());
  stmt->bind(1, group);
  auto row = stmt->step();
  if (!row) return readError(row.error());
  return *row ? stmt->columnText(0) : std::string();
}

Status Store::ReleaseLocksForInstance(const std::string& instanceID) {
  std::lock_guard lock(mu_);
  auto db = conn();
  if (!db) return fail(db.error());
  auto stmt = (*db)->prepare("DELETE FROM exclusivity_locks WHERE instance_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, instanceID);
  return stmt->run();
}

}  // namespace tessal::store

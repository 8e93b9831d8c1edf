// Exclusivity locks: one instance per resource group.
#include "agent/internal/store/store.h"

#include "agent/internal/store/sqlite.h"

namespace tessal::store {

// The caller must already hold mu_. An empty string means no row exists; ids are never empty,
// because TryAcquireLock refuses empty ones.
Result<std::string> Store::readLockHolderLocked(const std::string& group) {
  auto readError = [&](const Error& cause) {
    return fail(wrap("read exclusivity lock " + quote(group), cause));
  };
  auto stmt = prepare("SELECT instance_id FROM exclusivity_locks WHERE group_name = ?");
  if (!stmt) return readError(stmt.error());
  stmt->bind(1, group);
  auto row = stmt->step();
  if (!row) return readError(row.error());
  return *row ? stmt->columnText(0) : std::string();
}

// The read and the insert both happen under mu_. Acquiring a group you already hold succeeds
// without writing. Another holder gives ErrLockHeld without attempting the insert.
Status Store::TryAcquireLock(const std::string& group, const std::string& instanceID) {
  if (group.empty() || instanceID.empty()) return fail("group and instance id are required");
  std::lock_guard lock(mu_);
  auto holder = readLockHolderLocked(group);
  if (!holder) return fail(holder.error());
  if (*holder == instanceID) return {};
  if (!holder->empty()) return fail(ErrLockHeld);

  auto insertError = [&](const Error& cause) {
    return fail(wrap("insert exclusivity lock " + quote(group), cause));
  };
  auto insert = prepare("INSERT INTO exclusivity_locks (group_name, instance_id, created_at) VALUES (?, ?, ?)");
  if (!insert) return insertError(insert.error());
  insert->bind(1, group).bind(2, instanceID).bind(3, nowUnix());
  // A unique-key conflict here means a lock row appeared for the group after the read saw none.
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
  return readLockHolderLocked(group);
}

// Releases every group this instance holds in one statement. Having no rows to delete is still
// success, so repeated releases are harmless.
Status Store::ReleaseLocksForInstance(const std::string& instanceID) {
  std::lock_guard lock(mu_);
  auto stmt = prepare("DELETE FROM exclusivity_locks WHERE instance_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, instanceID);
  return stmt->run();
}

}  // namespace tessal::store

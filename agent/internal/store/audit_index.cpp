/*
 * Stores and reads rows of the audit_log_index table through the Store's prepared statements,
 * holding the store's mutex for each whole statement. InsertAudit fills defaults and returns the
 * new row id, TailAudit reads the newest rows by seq, and AuditCounters counts rows per op.
 */
#include "agent/internal/store/audit_index.h"

#include "agent/internal/store/sqlite.h"

namespace tessal::store {

Result<int64_t> InsertAudit(Store* store, const AuditRow& row) {
  if (store == nullptr) return fail("store: nil receiver");
  std::lock_guard lock(store->mu_);
  auto stmt = store->prepare(
      "INSERT INTO audit_log_index (ts, op, actor, target, result, params_hash, params_summary, error_message) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return fail(wrap("insert audit", stmt.error()));
  // A TS of 0 is replaced by the store's clock, so this path never writes ts 0.
  stmt->bind(1, row.TS == 0 ? store->nowUnix() : row.TS)
      .bind(2, row.Op)
      .bind(3, row.Actor)
      .bindTextOrNull(4, row.Target)
      .bind(5, row.Result.empty() ? std::string_view("ok") : std::string_view(row.Result))
      .bind(6, row.ParamsHash)
      .bindTextOrNull(7, row.ParamsSummary)
      .bindTextOrNull(8, row.ErrorMessage);
  if (auto st = stmt->run(); !st) return fail(wrap("insert audit", st.error()));
  // Read while the lock is still held, so another insert cannot change the id that is returned.
  return store->db_->lastInsertRowid();
}

Result<std::vector<AuditRow>> TailAudit(Store* store, int n) {
  if (store == nullptr) return fail("store: nil receiver");
  // The default applies to zero and to negative counts alike.
  if (n <= 0) n = 50;
  std::lock_guard lock(store->mu_);
  auto stmt = store->prepare(
      "SELECT seq, ts, op, actor, target, result, params_hash, params_summary, error_message "
      "FROM audit_log_index ORDER BY seq DESC LIMIT ?");
  // After a failed prepare nothing is bound, and the failed result still goes to readRows under
  // the "tail audit" label.
  if (stmt) stmt->bind(1, int64_t{n});
  return sqlite::readRows<AuditRow>(
      std::move(stmt), "tail audit", [](const sqlite::Statement& row, AuditRow& out) -> Status {
        // The positions follow the field order of AuditRow, with seq first.
        out = {row.columnInt(0),  row.columnInt(1),  row.columnText(2), row.columnText(3), row.columnText(4),
               row.columnText(5), row.columnText(6), row.columnText(7), row.columnText(8)};
        return {};
      });
}

Result<std::map<std::string, int64_t>> AuditCounters(Store* store) {
  if (store == nullptr) return fail("store: nil receiver");
  std::lock_guard lock(store->mu_);
  auto stmt = store->prepare("SELECT op, count(*) FROM audit_log_index GROUP BY op");
  if (!stmt) return fail(wrap("audit counters", stmt.error()));
  std::map<std::string, int64_t> out;
  for (;;) {
    // The step result is an error, false when there are no more rows, or true with the current row
    // readable.
    auto row = stmt->step();
    if (!row) return fail(wrap("audit counters", row.error()));
    if (!*row) break;
    out[stmt->columnText(0)] = stmt->columnInt(1);
  }
  return out;
}

}  // namespace tessal::store

#include "agent/internal/store/migrate.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessal::store {

namespace {

// A database that has tables but was never touched by this runner belongs
// to someone else; migrating it would alter another program's data.
Status refuseForeignDatabase(sqlite::Connection& db) {
  auto stmt = db.prepare(
      "SELECT "
      "  (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'),"
      "  (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\')");
  if (!stmt) return fail(wrap("inspect schema", stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(wrap("inspect schema", row.error()));
  if (stmt->columnInt(0) == 0 && stmt->columnInt(1) > 0) {
    return fail("database has tables but no schema_migrations: not a store of this agent");
  }
  return {};
}

Result<bool> isApplied(sqlite::Connection& db, const std::string& name) {
  auto stmt = db.prepare("SELECT count(*) FROM schema_migrations WHERE name = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->columnInt(0) > 0;
}

Status recordApplied(sqlite::Connection& db, const std::string& name, int64_t now) {
  auto stmt = db.prepare("INSERT INTO schema_migrations (name, applied_at) VALUES (?, ?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, name).bind(2, now);
  return stmt->run();
}

void rollback(sqlite::Connection& db) {
  // Some failures (a full disk) already rolled the transaction back.
  (void)db.exec("ROLLBACK");
}

}  // namespace

Status migrate(sqlite::Connection& db, const MigrationFolder& folder, const Clock& clock) {
  auto entries = folder.list();
  if (!entries) return fail(wrap("read migrations dir", entries.error()));
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (!entry.isDir && entry.name.ends_with(".sql")) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());

  if (auto st = refuseForeignDatabase(db); !st) return st;

  // The whole run is one transaction: one durable commit instead of one per
  // file, and a run that fails or is cut short leaves the store exactly as it
  // was before it.
  if (auto st = db.exec("BEGIN"); !st) return fail(wrap("begin migrations tx", st.error()));
  auto rolledBack = [&](Error err) {
    rollback(db);
    return fail(std::move(err));
  };
  if (auto st = db.exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                        "name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !st) {
    return rolledBack(wrap("create schema_migrations", st.error()));
  }
  for (const auto& name : names) {
    auto applied = isApplied(db, name);
    if (!applied) return rolledBack(wrap(fmt::format("check migration {}", name), applied.error()));
    if (*applied) continue;
    auto text = folder.read(name);
    if (!text) return rolledBack(wrap(fmt::format("read migration {}", name), text.error()));
    if (auto st = db.exec(*text); !st) return rolledBack(wrap(fmt::format("apply migration {}", name), st.error()));
    if (auto st = recordApplied(db, name, unixSeconds(clock.now())); !st) {
      return rolledBack(wrap(fmt::format("record migration {}", name), st.error()));
    }
  }
  if (auto st = db.exec("COMMIT"); !st) return rolledBack(wrap("commit migrations", st.error()));
  return {};
}

}  // namespace tessal::store

// System settings and agent metadata.
#include "agent/internal/store/store.h"

#include "agent/internal/store/sealed_columns.h"
#include "agent/internal/store/sqlite.h"

namespace tessal::store {

namespace {

// Linear scan over the short kSealedMetaKeys list; the match is exact and case-sensitive.
bool isSealedKey(std::string_view key) {
  for (auto k : kSealedMetaKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

Status Store::SetSystemSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  // INSERT OR REPLACE both adds and overwrites, and refreshes updated_at from the store's clock.
  auto stmt = prepare("INSERT OR REPLACE INTO system_settings (key, value, updated_at) VALUES (?, ?, ?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key).bind(2, value).bind(3, nowUnix());
  return stmt->run();
}

// Collects every row into a std::map, so keys come back sorted whatever order the table returns
// them in.
Result<std::map<std::string, std::string>> Store::AllSystemSettings() {
  std::lock_guard lock(mu_);
  auto stmt = prepare("SELECT key, value FROM system_settings");
  if (!stmt) return fail(stmt.error());
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out[stmt->columnText(0)] = stmt->columnText(1);
  }
  return out;
}

Status Store::SetMeta(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  auto stmt = prepare("INSERT OR REPLACE INTO agent_meta (key, value) VALUES (?, ?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  // Only keys in kSealedMetaKeys are sealed. Their context is the meta column plus the key, so a
  // sealed value only opens under the key it was written for.
  if (isSealedKey(key)) {
    stmt->bind(2, sealer_->seal(value, sealContext(kMetaColumn, key)));
  } else {
    stmt->bind(2, value);
  }
  return stmt->run();
}

Result<std::string> Store::GetMeta(const std::string& key) {
  std::lock_guard lock(mu_);
  auto stmt = prepare("SELECT value FROM agent_meta WHERE key = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrNotFound);
  // Keys outside the sealed list come back exactly as stored.
  if (!isSealedKey(key)) return stmt->columnText(0);
  auto value = sealer_->open(stmt->columnText(0), sealContext(kMetaColumn, key));
  if (!value) return fail(wrap("read meta " + key, value.error()));
  return value;
}

}  // namespace tessal::store

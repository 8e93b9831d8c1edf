/*
 * Reads what an existing database holds sealed, so a sealing key can be tested before the store is
 * used, and writes the key's check value. readSealedContents gathers the check value from
 * agent_meta and, from each sealed column whose table exists, the first value beginning with
 * Sealer::kMarker, together with the context it was sealed under. opensSealedContents tries a
 * sealer on the check value when there is one, otherwise on every sample. writeSealCheck seals
 * kCheckPlain under checkContext, the same context opensSealedContents opens it with.
 */
#include "agent/internal/store/seal_check.h"

#include <fmt/format.h>

#include "agent/internal/store/sealed_columns.h"

namespace tessal::store {

namespace {

// The text under the check value's seal; only that it opens matters.
constexpr std::string_view kCheckPlain = "tessal sealing key check";

std::string checkContext() { return sealContext(kMetaColumn, kSealCheckMetaKey); }

Result<bool> tableExists(sqlite::Connection& db, std::string_view table) {
  auto stmt = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, table);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return stmt->columnInt(0) > 0;
}

// The first row of `sql` (whose last column is the stored value and whose
// one parameter is the sealed marker), or nullopt.
Result<std::optional<std::vector<std::string>>> firstSealedRow(sqlite::Connection& db, const std::string& sql) {
  // The one parameter is bound to the marker. A step that finds no row gives nullopt, and
  // otherwise every column is copied as text.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, Sealer::kMarker);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::vector<std::string>>();
  std::vector<std::string> columns;
  for (int c = 0; c < stmt->columnCount(); ++c) columns.push_back(stmt->columnText(c));
  return std::optional(std::move(columns));
}

struct SealedColumn {
  const char* table;
  std::string sql;
  std::string (*context)(const std::vector<std::string>& row);
};

// Builds the prefix test, e.g. "substr(value, 1, n) = ?", where n is the marker's length, so only
// values whose first n characters equal the bound marker match.
std::string sealedSince(const char* column) {
  return fmt::format("substr({}, 1, {}) = ?", column, Sealer::kMarker.size());
}

// Each query ends with the stored value, and its leading columns give the context: the meta key,
// the instance id, or the instance id and secret key for template secrets.
std::vector<SealedColumn> sealedColumns() {
  return {
      {"agent_meta",
       fmt::format("SELECT key, value FROM agent_meta WHERE key IN ('{}', '{}') AND {} LIMIT 1", kSealedMetaKeys[0],
                   kSealedMetaKeys[1], sealedSince("value")),
       [](const std::vector<std::string>& r) { return sealContext(kMetaColumn, r[0]); }},
      {"instances", fmt::format("SELECT id, config_json FROM instances WHERE {} LIMIT 1", sealedSince("config_json")),
       [](const std::vector<std::string>& r) { return sealContext(kConfigColumn, r[0]); }},
      {"instance_secrets",
       fmt::format("SELECT instance_id, secret FROM instance_secrets WHERE {} LIMIT 1", sealedSince("secret")),
       [](const std::vector<std::string>& r) { return sealContext(kInstanceSecretColumn, r[0]); }},
      {"template_secrets",
       fmt::format("SELECT instance_id, secret_key, secret_val FROM template_secrets WHERE {} LIMIT 1",
                   sealedSince("secret_val")),
       [](const std::vector<std::string>& r) { return templateSecretContext(r[0], r[1]); }},
  };
}

}  // namespace

Result<SealedContents> readSealedContents(sqlite::Connection& db) {
  auto error = [](const Error& cause) { return fail(wrap("read sealed values", cause)); };
  SealedContents out;
  // A new file, or a database of another program (which the migrations
  // then refuse): nothing of ours is sealed in it.
  auto ours = tableExists(db, "schema_migrations");
  if (!ours) return error(ours.error());
  if (!*ours) return out;
  // A table that older migrations have not created yet is skipped.
  for (const SealedColumn& column : sealedColumns()) {
    auto exists = tableExists(db, column.table);
    if (!exists) return error(exists.error());
    if (!*exists) continue;
    auto row = firstSealedRow(db, column.sql);
    if (!row) return error(row.error());
    // back() is the stored value, the last column of each query.
    if (*row) out.samples.push_back({(*row)->back(), column.context(**row)});
  }
  auto metaExists = tableExists(db, "agent_meta");
  if (!metaExists) return error(metaExists.error());
  if (*metaExists) {
    auto stmt = db.prepare("SELECT value FROM agent_meta WHERE key = ?");
    if (!stmt) return error(stmt.error());
    stmt->bind(1, kSealCheckMetaKey);
    auto row = stmt->step();
    if (!row) return error(row.error());
    // Taken even if unsealed; opensSealedContents then refuses it.
    if (*row) out.check = stmt->columnText(0);
  }
  return out;
}

bool opensSealedContents(const Sealer& sealer, const SealedContents& contents) {
  // When a check value exists, the samples are not consulted.
  if (contents.check) {
    auto plain = sealer.open(*contents.check, checkContext());
    // An unsealed check value proves nothing about the key.
    return Sealer::isSealed(*contents.check) && plain && *plain == kCheckPlain;
  }
  // With no check value and no samples, any sealer passes.
  for (const auto& sample : contents.samples) {
    if (!sealer.open(sample.stored, sample.context)) return false;
  }
  return true;
}

Status writeSealCheck(sqlite::Connection& db, const Sealer& sealer) {
  auto hasMeta = tableExists(db, "agent_meta");
  if (!hasMeta) return fail(wrap("write sealing key check", hasMeta.error()));
  if (!*hasMeta) return {};  // a partial set of migrations (tests)
  auto stmt = db.prepare("INSERT OR IGNORE INTO agent_meta (key, value) VALUES (?, ?)");
  if (!stmt) return fail(wrap("write sealing key check", stmt.error()));
  // The value is sealed on every call, even when the insert is then ignored.
  stmt->bind(1, kSealCheckMetaKey).bind(2, sealer.seal(kCheckPlain, checkContext()));
  if (auto st = stmt->run(); !st) return fail(wrap("write sealing key check", st.error()));
  return {};
}

}  // namespace tessal::store

/*
 * Implements the SQLite layer. A Connection owns the database handle, and prepare hands out
 * Statements that own their compiled statements. Binds record their first failure for step() to
 * report, and step() and run() drive execution. dbError turns a result code into an Error, and
 * primary-key and unique conflicts also carry ErrUniqueConflict.
 */
#include "agent/internal/store/sqlite.h"

#include <sqlite3.h>

#include <cassert>

namespace tessal::store::sqlite {

Error dbError(sqlite3* db, int rc) {
  // The connection's message is only current for the call that just failed.
  std::string message = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db)
                                                                   : sqlite3_errstr(rc);
  // These extended codes only arrive because open() turns extended result codes on.
  if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE) {
    return Error(std::move(message), Error(ErrUniqueConflict));
  }
  return Error(std::move(message));
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bindError_(other.bindError_) {
  // The moved-from object gives up the statement, so only the new one finalizes it.
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failure is kept; later binds do not overwrite it.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::bindTextOrNull(int index, std::string_view text) {
  return text.empty() ? bindNull(index) : bind(index, text);
}

Result<bool> Statement::step() {
  // A recorded bind failure is reported without stepping.
  if (bindError_ != 0) return fail(dbError(db_, bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The extended code lets dbError tell primary-key and unique conflicts from other constraint
  // failures.
  return fail(dbError(db_, sqlite3_extended_errcode(db_)));
}

Status Statement::run() {
  // Steps until done, discarding any rows.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The byte count keeps any embedded NUL characters in the text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves locking to the caller; the Store serialises use of the connection.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle may exist even on failure, so its message is read before it is closed.
    Error err = dbError(db, rc);
    sqlite3_close(db);
    return fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // From here the Connection owns the handle, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, 5000);
  // The journal mode is set last so that it waits out a busy file.
  for (const char* pragma : {"PRAGMA foreign_keys = 1", "PRAGMA journal_mode = WAL"}) {
    if (auto st = conn->exec(pragma); !st) return fail(st.error());
  }
  return conn;
}

Connection::~Connection() {
  // close_v2 waits for statements that are still open before releasing the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // sqlite3_exec's own message is preferred and must be freed with sqlite3_free.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) {
    return fail(Error(std::move(text), Error(ErrUniqueConflict)));
  }
  return fail(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view need not end in a NUL.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(dbError(db_, sqlite3_extended_errcode(db_)));
  // SQL that is empty or only whitespace prepares without error but yields no statement.
  assert(stmt != nullptr && "empty statement text");
  return Statement(db_, stmt);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

// Closing twice is allowed; on failure db_ is kept, so the destructor still closes it.
Status Connection::close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(dbError(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace tessal::store::sqlite

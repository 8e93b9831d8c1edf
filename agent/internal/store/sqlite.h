#pragma once
// A small RAII layer over the SQLite C API: a connection and prepared
// statements with bind/step/column helpers. Errors carry SQLite's own
// message ("FOREIGN KEY constraint failed", "CHECK constraint failed: ...");
// a primary-key or unique conflict also carries ErrUniqueConflict.
// Not thread-safe: the Store serialises use of its connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessal::store::sqlite {

inline constexpr Sentinel ErrUniqueConflict{"unique constraint conflict"};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1. A bind failure surfaces at step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bindNull(int index);
  // Text, or NULL when the text is empty.
  Statement& bindTextOrNull(int index, std::string_view text);

  // True when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows it cares about.
  [[nodiscard]] Status run();

  int columnCount() const;
  bool isNull(int column) const;
  int64_t columnInt(int column) const;
  // NULL reads as "".
  std::string columnText(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bindError_ = 0;
};

class Connection {
 public:
  // Opens (creating when missing) the database file with the agent's
  // connection settings: foreign keys on, busy time-out 5000 ms, WAL.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of the text.
  [[nodiscard]] Status exec(const std::string& sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  int64_t changes() const;
  int64_t lastInsertRowid() const;
  // Closes the handle; the connection is unusable afterwards.
  [[nodiscard]] Status close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Reads every row of a list query into a vector; scan(row, slot) fills the
// slot it is given. A failure of the statement or of its first step is the
// query's and reads "<what>: cause"; a later failure, or scan's, comes back
// unchanged, and no rows are returned.
template <class T, class Scan>
Result<std::vector<T>> readRows(Result<Statement> stmt, std::string_view what, Scan scan) {
  if (!stmt) return fail(wrap(what, stmt.error()));
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(out.empty() ? wrap(what, row.error()) : row.error());
    if (!*row) return out;
    if (Status st = scan(*stmt, out.emplace_back()); !st) return fail(st.error());
  }
}

// An error from SQLite's result code and the connection's message.
Error dbError(sqlite3* db, int rc);

}  // namespace tessal::store::sqlite

#pragma once
// The audit writer: appends one JSON line per entry to the audit file and
// mirrors the entry into the store's audit index, which assigns the shared
// sequence number.
//
// Thread-safe. One lock spans the index insert and the line write of an
// entry, so lines appear in ascending sequence order and never interleave;
// Close takes the same lock. Tail reads the store only.
//
// The writer redacts nothing: callers put only what may be kept into
// Params, ParamsSummary and ErrorMessage. Callers ignore Append's result: a
// failed audit write never refuses the audited change.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/audit/entry.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::store {
class Store;
}

namespace tessal::audit {

class Writer {
 public:
  // Creates the file's folder with missing parents (0750) and opens the file
  // for appending, created 0640 when missing; existing folders and files keep
  // their modes. The file is never truncated. `store` is shared and must
  // outlive the writer. Errors: "audit: store is required", "audit: path is
  // required", "audit mkdir: ...", "audit open <path>: ...".
  [[nodiscard]] static Result<std::unique_ptr<Writer>> New(store::Store* store, const std::string& path,
                                                           Clock& clock);

  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Fills TS (now), Result ("ok") and ParamsHash when empty, inserts the
  // index row, then, unless closed, writes the line in one write. Errors:
  // "audit: op is required" / "audit: actor is required" (nothing written),
  // "audit db insert: ..." (no line), "audit marshal: ..." and
  // "audit write: ..." (the index row stays; its number is a gap in the file).
  [[nodiscard]] Status Append(Entry entry);

  // The newest n entries from the index, newest first, without Params; n <= 0
  // means 50. The store's error is returned as it is.
  [[nodiscard]] Result<std::vector<Entry>> Tail(int n);

  // Closes the file; later Appends still insert index rows but write no line.
  // Idempotent.
  [[nodiscard]] Status Close();

 private:
  Writer(store::Store* store, std::string path, int fd, Clock& clock);

  store::Store* st_;
  std::string path_;
  Clock& clock_;
  std::mutex mu_;
  int fd_;  // -1 once closed; guarded by mu_
};

// For holders whose writer may be absent (nullptr): Append and Close then do
// nothing and succeed, Tail gives an empty list.
[[nodiscard]] Status Append(Writer* writer, Entry entry);
[[nodiscard]] Result<std::vector<Entry>> Tail(Writer* writer, int n);
[[nodiscard]] Status Close(Writer* writer);

}  // namespace tessal::audit

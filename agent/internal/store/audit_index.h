#pragma once
// Rows of the audit index (audit_log_index). The audit writer decides their
// contents; these functions only store and read them. A null store returns
// the error "store: nil receiver".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/store/store.h"

namespace tessal::store {

struct AuditRow {
  int64_t Seq = 0;
  int64_t TS = 0;  // Unix seconds
  std::string Op;
  std::string Actor;
  std::string Target;
  std::string Result;
  std::string ParamsHash;
  std::string ParamsSummary;
  std::string ErrorMessage;

  bool operator==(const AuditRow&) const = default;
};

// Stores the row (TS 0 becomes now, empty Result "ok", empty Target,
// ParamsSummary and ErrorMessage NULL) and returns its sequence number.
[[nodiscard]] Result<int64_t> InsertAudit(Store* store, const AuditRow& row);
// The newest n rows, newest first; n <= 0 means 50.
[[nodiscard]] Result<std::vector<AuditRow>> TailAudit(Store* store, int n);
// Operation name to number of rows.
[[nodiscard]] Result<std::map<std::string, int64_t>> AuditCounters(Store* store);

}  // namespace tessal::store

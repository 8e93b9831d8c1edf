#pragma once
// The text form of an entry in the audit file.

#include <string>

#include "agent/internal/audit/entry.h"
#include "common/error.h"

namespace tessal::audit {

// The entry as one JSON object with its members in Entry's order ("seq",
// "ts", "op", "actor", "target", "result", "params", "params_hash",
// "params_summary", "error"), target, params, params_summary and error left
// out when empty, followed by "\n". Fails only for values JSON cannot hold
// (a non-finite number in the params).
[[nodiscard]] Result<std::string> encodeLine(const Entry& entry);

}  // namespace tessal::audit

#pragma once
// Reading instance rows: the columns every instance query selects, in the
// order scanInstance reads them.

#include "agent/internal/store/records.h"
#include "agent/internal/store/sealer.h"
#include "agent/internal/store/sqlite.h"
#include "common/error.h"

namespace tessal::store {

inline constexpr std::string_view kSelectInstance =
    "SELECT id, template_id, runtime, version, desired_state, config_json, observed_state, observed_json, "
    "observed_at, created_at, updated_at FROM instances";
// rowid breaks ties between instances created in the same second.
inline constexpr std::string_view kInstanceListOrder = " ORDER BY created_at ASC, rowid ASC";

// Reads the current row into out (filled in place: lists are long).
Status scanInstance(const sqlite::Statement& row, const Sealer& sealer, Instance& out);

}  // namespace tessal::store

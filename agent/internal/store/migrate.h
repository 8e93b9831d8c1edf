#pragma once
// The migration runner: applies, in byte order of their names, the ".sql"
// files of the folder that schema_migrations does not yet list, each in a
// transaction of its own together with its schema_migrations row. The first
// failure ends the run; files applied before it stay applied.

#include "agent/internal/store/migration_folder.h"
#include "agent/internal/store/sqlite.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::store {

[[nodiscard]] Status migrate(sqlite::Connection& db, const MigrationFolder& folder, const Clock& clock);

}  // namespace tessal::store

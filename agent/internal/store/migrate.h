#pragma once
// The migration runner: applies, in byte order of their names, the ".sql"
// files of the folder that schema_migrations does not yet list, each with its
// schema_migrations row, all in one transaction. The first failure ends the
// run and rolls all of it back: the store is either as it was or current.

#include "agent/internal/store/migration_folder.h"
#include "agent/internal/store/sqlite.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::store {

[[nodiscard]] Status migrate(sqlite::Connection& db, const MigrationFolder& folder, const Clock& clock);

}  // namespace tessal::store

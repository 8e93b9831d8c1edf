#pragma once
// The database files are readable and writable by the owning user only.

#include <string>

#include "common/error.h"

namespace tessal::store {

// Creates the database file with mode 0600 when it does not exist, and
// narrows an existing database file and its "-wal"/"-shm" companions that
// we own to 0600 (files of an earlier build may be wider). SQLite gives new
// companions the database file's mode.
[[nodiscard]] Status preparePrivateFiles(const std::string& path);

}  // namespace tessal::store

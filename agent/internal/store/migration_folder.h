#pragma once
// The folder of migration files the runner reads. The program carries its
// own folder "migrations" (embedded at build time from migrations/*); tests
// hand the runner other folders to walk its failure points.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::store {

struct FolderEntry {
  std::string name;
  bool isDir = false;
};

class MigrationFolder {
 public:
  virtual ~MigrationFolder() = default;
  // Entries of the folder, in no particular order.
  [[nodiscard]] virtual Result<std::vector<FolderEntry>> list() const = 0;
  // Whole text of the file with that name.
  [[nodiscard]] virtual Result<std::string> read(std::string_view name) const = 0;
};

// The folder built into the program.
const MigrationFolder& embeddedMigrations();

}  // namespace tessal::store

/*
 * Supplies the folder built into the program. EmbeddedFolder answers list and read from the entry
 * table returned by embedded::migrationEntries(), and embeddedMigrations hands out one shared
 * instance of it.
 */
#include "agent/internal/store/migration_folder.h"

#include <fmt/format.h>

#include "agent/internal/store/embedded_migrations.h"

namespace tessal::store {

namespace {

class EmbeddedFolder final : public MigrationFolder {
 public:
  Result<std::vector<FolderEntry>> list() const override {
    std::vector<FolderEntry> out;
    for (const auto& entry : embedded::migrationEntries()) {
      out.push_back({std::string(entry.name), entry.isDir});
    }
    return out;
  }

  // Linear search by exact name. An unknown name gives the same "open migrations/<name>: file does
  // not exist" text that RunnerErrors expects, and a directory entry gives "is a directory".
  Result<std::string> read(std::string_view name) const override {
    for (const auto& entry : embedded::migrationEntries()) {
      if (entry.name != name) continue;
      if (entry.isDir) return fail(fmt::format("read migrations/{}: is a directory", name));
      return std::string(entry.contents);
    }
    return fail(fmt::format("open migrations/{}: file does not exist", name));
  }
};

}  // namespace

const MigrationFolder& embeddedMigrations() {
  // A function-local static is built once, even with concurrent first calls, so the returned
  // reference stays valid for the rest of the program.
  static const EmbeddedFolder folder;
  return folder;
}

}  // namespace tessal::store

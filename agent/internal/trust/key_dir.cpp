/*
 * Lists a folder, keeps the non-directory names ending in ".pub", sorts them, then reads each file
 * into an entry labelled with its name. The listing finishes before any file is read, and the
 * first listing or read failure ends the call.
 */
#include "agent/internal/trust/key_dir.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::trust {

Result<std::vector<KeyEntry>> loadFromDir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A missing folder means no folder keys at all, not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<KeyEntry>{};
  if (ec) return fail(osError("open", folder.string(), ec.value()));

  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".pub")) continue;
    std::error_code typeEc;
    // If the type cannot be read, is_directory reports false and the entry is kept. A dangling
    // link is therefore listed and fails later at readFile.
    if (it->is_directory(typeEc)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return fail(osError("readdirent", folder.string(), ec.value()));
  // Sorting makes the entry order, and so the "last tried" label, independent of the filesystem's
  // listing order.
  std::sort(names.begin(), names.end());

  std::vector<KeyEntry> entries;
  for (auto& name : names) {
    auto path = folder / name;
    auto content = readFile(path);
    if (!content) return fail(wrap(fmt::format("read {}", path.string()), content.error()));
    entries.push_back(KeyEntry{std::move(name), std::move(*content)});
  }
  return entries;
}

}  // namespace tessal::trust

/*
 * Checks a manifest signature against a key bundle rebuilt on each call: the embedded keys first,
 * then the keys loaded from the given folder. trustDir supplies the usual folder from the
 * environment or a fixed default. A failure to load the folder or build the bundle is wrapped with
 * context. Otherwise the bundle's own verify result is returned.
 */
#include "agent/internal/manifest/verify.h"

#include <cstdlib>

#include <fmt/format.h>

#include "agent/internal/trust/bundle.h"
#include "agent/internal/trust/embedded_keys.h"
#include "agent/internal/trust/key_dir.h"

namespace tessal::manifest {

std::string trustDir() {
  const char* dir = std::getenv("TESSAL_TRUST_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/etc/tessal/trust.d";
}

Status verify(std::string_view manifest, std::string_view signature, const std::filesystem::path& trustFolder) {
  std::vector<trust::KeyEntry> entries = trust::embeddedKeys();
  auto folderEntries = trust::loadFromDir(trustFolder);
  if (!folderEntries) return fail(wrap(fmt::format("read trust dir {}", trustFolder.string()), folderEntries.error()));
  entries.insert(entries.end(), folderEntries->begin(), folderEntries->end());
  auto bundle = trust::newBundle(entries);
  if (!bundle) return fail(wrap("build trust bundle", bundle.error()));
  return bundle->verify(manifest, signature);
}

}  // namespace tessal::manifest

/*
 * Gathers release signing keys, built in and from a trust folder, and checks a detached signature
 * with a trust bundle built from them. verifyFile reloads the keys on every call, so keys added to
 * or removed from the folder count at the next verification.
 */
#include "agent/internal/selfupdate/verify_file.h"

#include <fmt/format.h>

#include <cstdlib>

#include "agent/internal/trust/embedded_keys.h"
#include "agent/internal/trust/key_dir.h"
#include "selfupdate_builtin_keys.h"

namespace tessal::selfupdate {

const std::vector<trust::KeyEntry>& embeddedReleaseKeys() {
  // Built once from the key text embedded at build time; later calls return the same vector.
  static const std::vector<trust::KeyEntry> keys = trust::builtinEntries(kBuiltinReleaseKeys, "tessal-agent-release-");
  return keys;
}

std::filesystem::path releaseTrustDir() {
  const char* dir = std::getenv("TESSAL_RELEASE_TRUST_DIR");
  // An empty value is treated as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(kDefaultReleaseTrustDir);
}

Result<std::vector<trust::KeyEntry>> loadReleaseKeys(const ReleaseTrust& from) {
  auto folderKeys = trust::loadFromDir(from.folder);
  if (!folderKeys) return fail(wrap(fmt::format("load {}", from.folder.string()), folderKeys.error()));
  // Built-in keys come first, followed by folder keys in the order loadFromDir returns them.
  std::vector<trust::KeyEntry> entries = from.builtin;
  entries.insert(entries.end(), folderKeys->begin(), folderKeys->end());
  return entries;
}

Status verifyFile(std::string_view content, std::string_view signature, const ReleaseTrust& from) {
  auto entries = loadReleaseKeys(from);
  if (!entries) return fail(entries.error());
  // Reached only when both sources yield no key; a folder failure has already returned above.
  if (entries->empty()) return fail(ErrNoKeys);
  auto bundle = trust::newBundle(*entries);
  if (!bundle) return fail(bundle.error());
  return bundle->verify(content, signature);
}

}  // namespace tessal::selfupdate

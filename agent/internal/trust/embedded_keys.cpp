#include "agent/internal/trust/embedded_keys.h"

#include <fmt/format.h>

#include "trust_builtin_keys.h"

namespace tessal::trust {

std::vector<KeyEntry> builtinEntries(std::string_view keyLines, std::string_view labelPrefix) {
  std::vector<KeyEntry> entries;
  size_t start = 0;
  while (start < keyLines.size()) {
    auto end = keyLines.find(';', start);
    if (end == std::string_view::npos) end = keyLines.size();
    auto line = keyLines.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // A line that does not parse is kept as it is, so the bundle refuses it
    // under its label.
    std::string text;
    if (auto key = parsePublicKey(line)) {
      text = fmt::format("untrusted comment: minisign public key {}\n", formatKeyId(key->keyId));
    }
    text += line;
    text += '\n';
    entries.push_back(KeyEntry{fmt::format("{}{}", labelPrefix, entries.size() + 1), std::move(text)});
  }
  return entries;
}

const std::vector<KeyEntry>& embeddedKeys() {
  static const std::vector<KeyEntry> keys = builtinEntries(kBuiltinTemplateKeys, "tessal-registry-prod-");
  return keys;
}

}  // namespace tessal::trust

/*
 * Builds a bundle from key entries and checks a detached signature against each key in turn. keys_
 * and labels_ are filled together, so they stay the same length.
 */
#include "agent/internal/trust/bundle.h"

#include <fmt/format.h>

namespace tessal::trust {

Result<Bundle> newBundle(const std::vector<KeyEntry>& entries) {
  if (entries.empty()) return fail("trust bundle is empty; refusing to start");
  Bundle bundle;
  for (const auto& entry : entries) {
    auto key = parsePublicKey(entry.pubKey);
    // The first bad key fails the whole build, and no partial bundle is returned.
    if (!key) return fail(wrap(fmt::format("trust key {}", quote(entry.label)), key.error()));
    bundle.keys_.push_back(*key);
    bundle.labels_.push_back(entry.label);
  }
  return bundle;
}

Status Bundle::verify(std::string_view content, std::string_view signature) const {
  // Reached only by a default-constructed Bundle, since newBundle refuses an empty list.
  if (keys_.empty()) return fail("trust bundle empty");
  // The signature is parsed once for all keys. When it does not parse, the loop is skipped and the
  // same rejection as a mismatch is returned. The failure reason from each key is dropped.
  auto sig = parseSignature(signature);
  if (sig) {
    for (const auto& key : keys_) {
      if (verifySignature(key, *sig, content)) return {};
    }
  }
  return fail(wrap(fmt::format("template signature rejected by all {} trusted keys (last tried: {})", keys_.size(),
                               labels_.back()),
                   Error("signature did not verify")));
}

}  // namespace tessal::trust

#pragma once
// A set of labelled minisign public keys and the check of a detached
// signature against it. Bundles are built per verification and never
// shared, so a key added to or removed from a folder counts at the next check.

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/trust/minisign.h"
#include "common/error.h"

namespace tessal::trust {

// One trusted key: a fixed label for a built-in key, the file name for a key
// from a folder; pubKey is the minisign public key text.
struct KeyEntry {
  std::string label;
  std::string pubKey;
};

class Bundle {
 public:
  // Succeeds when the signature verifies with one of the keys; otherwise
  // "template signature rejected by all N trusted keys (last tried: L):
  // signature did not verify". A signature that does not parse fails with
  // every key.
  [[nodiscard]] Status verify(std::string_view content, std::string_view signature) const;

  const std::vector<std::string>& labels() const { return labels_; }

 private:
  friend Result<Bundle> newBundle(const std::vector<KeyEntry>& entries);

  std::vector<PublicKey> keys_;
  std::vector<std::string> labels_;
};

// Parses every entry in order. No entries: "trust bundle is empty; refusing to
// start"; the first key that does not parse: "trust key <label quoted>: <why>".
[[nodiscard]] Result<Bundle> newBundle(const std::vector<KeyEntry>& entries);

}  // namespace tessal::trust

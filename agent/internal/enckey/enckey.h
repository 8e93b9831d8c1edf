#pragma once
// The device's X25519 key pair for encryption. The private key stays in the
// store's metadata (enc_x25519_priv_b64, sealed at rest); only the public key
// leaves the device, announced in every registration.

#include <string>

#include "agent/internal/enckey/meta_store.h"
#include "common/error.h"

namespace tessal::enckey {

inline constexpr const char* kPrivateKeyMeta = "enc_x25519_priv_b64";

// The device's public key in padded standard base64 (44 characters). A
// stored private key that is missing, unreadable, not base64 or not 32 bytes
// is replaced by a new pair. Errors: "generate x25519 key: ...",
// "persist x25519 key: ..." (the new key is then not returned).
// Calls are serialised, so callers at once all get the one key that stays.
[[nodiscard]] Result<std::string> EnsurePublicKey(MetaStore& meta);

}  // namespace tessal::enckey

#pragma once
// Sealing of secret values at rest: XChaCha20-Poly1305 (IETF) under the
// 256-bit key from the credential store, a fresh random nonce per value.
//
// Text form: "tessal-sealed:v1:" followed by the standard padded base64 of
// nonce (24 bytes) || ciphertext || tag. A stored value without that marker
// was written before sealing existed and reads unchanged.
//
// The context names where a value lives (column and row key) and is bound
// in as associated data, so a sealed value copied into another row or
// column fails to open instead of authenticating there.

#include <string>
#include <string_view>

#include "agent/internal/credstore/credential_store.h"
#include "common/error.h"

namespace tessal::store {

class Sealer {
 public:
  explicit Sealer(const credstore::SealingKey& key);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  std::string seal(std::string_view plain, std::string_view context) const;
  // The plain value. A sealed value that fails to verify is an error, never
  // returned as text; an unmarked (legacy) value comes back as it is.
  [[nodiscard]] Result<std::string> open(std::string_view stored, std::string_view context) const;

  static bool isSealed(std::string_view stored);
  // What every sealed value's text begins with.
  static constexpr std::string_view kMarker = "tessal-sealed:v1:";

 private:
  credstore::SealingKey key_;
};

// The context of a value: its column and the key of its row.
std::string sealContext(std::string_view column, std::string_view rowKey);

}  // namespace tessal::store

#pragma once
// Where the store's sealing key lives. The store asks for it once at open;
// an implementation creates the key on first use and afterwards always
// returns the same one, or fails (the store then refuses to open: without
// the key nothing can be sealed or read back).

#include <array>
#include <cstdint>

#include "common/error.h"

namespace tessal::credstore {

inline constexpr size_t kSealingKeySize = 32;
using SealingKey = std::array<uint8_t, kSealingKeySize>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The 256-bit sealing key, created with the cryptographic random source
  // the first time it is asked for. Thread-safe and safe across processes.
  [[nodiscard]] virtual Result<SealingKey> getOrCreateSealingKey() = 0;
};

}  // namespace tessal::credstore

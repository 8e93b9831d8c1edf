#pragma once
// Where the store's sealing key lives. The store asks for it once at open
// and has one created only for a store that holds nothing sealed yet: a key
// that went missing is never quietly replaced (the store refuses to open).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace tessal::credstore {

inline constexpr size_t kSealingKeySize = 32;
using SealingKey = std::array<uint8_t, kSealingKeySize>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The 256-bit sealing key; nullopt when none exists yet. An existing key
  // that cannot be used (wrong size, wrong owner or mode) is an error.
  [[nodiscard]] virtual Result<std::optional<SealingKey>> getSealingKey() = 0;
  // Creates a key with the cryptographic random source. When another
  // process created one first, that key is returned. Thread-safe and safe
  // across processes.
  [[nodiscard]] virtual Result<SealingKey> createSealingKey() = 0;
  // Where the key lives, for messages (the key file's path).
  virtual std::string location() const = 0;
};

}  // namespace tessal::credstore

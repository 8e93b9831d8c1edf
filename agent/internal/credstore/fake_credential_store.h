#pragma once
// In-memory credential store for tests: a fixed key, or a failure on demand.

#include <optional>
#include <string>

#include "agent/internal/credstore/credential_store.h"

namespace tessal::credstore {

class FakeCredentialStore final : public CredentialStore {
 public:
  // A key of repeating `fill` bytes, so two fakes built alike share a key.
  explicit FakeCredentialStore(uint8_t fill = 0x42) { key_.fill(fill); }

  Result<SealingKey> getOrCreateSealingKey() override {
    ++calls_;
    if (failure_) return fail(*failure_);
    return key_;
  }

  // Every later call fails with this message.
  void failWith(std::string message) { failure_ = std::move(message); }
  int calls() const { return calls_; }

 private:
  SealingKey key_{};
  std::optional<std::string> failure_;
  int calls_ = 0;
};

}  // namespace tessal::credstore

#pragma once
// In-memory credential store for tests: a fixed key, no key at all, or a
// failure on demand.

#include <optional>
#include <string>

#include "agent/internal/credstore/credential_store.h"

namespace tessal::credstore {

class FakeCredentialStore final : public CredentialStore {
 public:
  // A key of repeating `fill` bytes, so two fakes built alike share a key.
  explicit FakeCredentialStore(uint8_t fill = 0x42) : fill_(fill) {
    key_.emplace();
    key_->fill(fill);
  }

  Result<std::optional<SealingKey>> getSealingKey() override {
    ++calls_;
    if (failure_) return fail(*failure_);
    return key_;
  }

  // A key of the constructor's fill bytes, unless one exists.
  Result<SealingKey> createSealingKey() override {
    ++calls_;
    if (failure_) return fail(*failure_);
    if (!key_) {
      key_.emplace();
      key_->fill(fill_);
      ++created_;
    }
    return *key_;
  }

  std::string location() const override { return "fake key"; }

  // The key is gone, as when its folder was deleted.
  void forget() { key_.reset(); }
  // Every later call fails with this message.
  void failWith(std::string message) { failure_ = std::move(message); }
  int calls() const { return calls_; }
  int created() const { return created_; }
  bool hasKey() const { return key_.has_value(); }

 private:
  uint8_t fill_;
  std::optional<SealingKey> key_;
  std::optional<std::string> failure_;
  int calls_ = 0;
  int created_ = 0;
};

}  // namespace tessal::credstore
